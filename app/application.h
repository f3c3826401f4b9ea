#pragma once

// Around the creation of the application object. Where the window system
// cannot be reached (no display), the toolkit would abort with advice to
// reinstall; instead the program says in one line what is missing and how to
// mend it, and ends with exit code 1. Other start failures show the toolkit's
// own messages and end the same way.
void WatchPlatformStart();
void PlatformStarted();

// The application's title (UTF-8): the task bar's and every error box's
// caption.
inline constexpr char ApplicationTitle[] = "综合门禁控制器qm-tav-r8范例-QUORBA";

// Sets what the whole application shows: its title and its icon. Called
// once at start, after the application object exists.
void InitApplication();
