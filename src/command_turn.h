// The one command turn of the process: the command bodies are not reentrant, so the command
// socket's listener and the scripting protocol's runners each hold it while a body runs. The
// main loop never takes it, so a body that waits for the main loop cannot deadlock on it.
#pragma once

#include <mutex>

inline std::timed_mutex command_turn;
