#pragma once

// The framework's own commands as GTK and WebKit answer them, family by
// family.

#include "desktop/command_table.hpp"
#include "desktop/gtk_app_impl.hpp"

namespace desktop {

// Registers every family of the framework's commands but events (the
// router's own) for the app behind `impl`.
void register_gtk_commands(CommandTable& table, GtkApp::Impl& impl);

}  // namespace desktop
