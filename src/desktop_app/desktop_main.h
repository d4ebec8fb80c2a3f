#pragma once
// The entry of the `velmora` executable: one instance per user, then the desktop application.

namespace velmora::desktop {

// `silent` is the packaged build's mode: no logging at all and no console line for a second
// instance. Returns the exit status.
int desktop_main(int argc, char** argv, bool silent);

// The message box of a second start: a GTK dialog when a display can be opened, else standard error.
void show_message_box(const char* text, const char* caption);

}  // namespace velmora::desktop
