// The daemon's log as the scripting protocol sees it: every g_print goes to standard output and
// every g_printerr to standard error as before, and the lines a scripting command prints on its
// own thread also reach its reply, so that a failed command's result can say why in the words
// of the log.
#pragma once

// Installs the print handler (once; later calls do nothing). Safe while other threads print.
void api_log_install();
// False while the last text printed did not end with a line end (some of the command socket's
// lines have none): a line of the protocol's own then starts on a line of its own.
bool api_log_at_line_start();
