#pragma once

// Sets what the whole application shows: its title and its icon. Called
// once at start, after the application object exists.
void InitApplication();
