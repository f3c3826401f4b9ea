#pragma once

#include <string>

// Shows a start-up failure that happened before the toolkit could show
// anything (its window system could not be started), where the system has a
// way to: on Windows a message box captioned "Application Error" with the
// error icon, since a Windows program has no console to write to. Elsewhere
// the line on standard error is all there is. text is UTF-8.
void ShowStartFailureWithoutToolkit(const std::string& text);

// Whether the window system is named by DISPLAY or WAYLAND_DISPLAY, as on
// Linux; on Windows there is always one and no such variable.
bool DisplayFromEnvironment();
