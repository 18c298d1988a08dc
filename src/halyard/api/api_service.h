// The scripting protocol's socket: its own listener thread, a thread per connection, the
// command runner (which takes the command turn) and the requests served outside the turn (the
// event streams, the answers to the agent and to held GATT requests, the board's report). The
// protocol is described in docs/protocol.md.
#pragma once

#include <string>

#include "api/api_request.h"
#include "common/exit_status.h"

inline constexpr const char* API_SOCKET_DEFAULT = "/run/halyard/api.sock";

// Statuses of the final result line beyond the result codes 0..13 of the commands.

// A request served outside the command turn (a watch of events, or an answer that must not
// wait behind a running command). It owns the connection `fd` until it returns (the service
// then closes it), must end its reply with a result line, and never takes the command turn.
// Register before api_service_start.
using api_outside_turn_handler = void (*)(int fd, const api_request& request);
void api_register_outside_turn(const char* cmd, api_outside_turn_handler handler);

// Creates the socket (0600, atomically) and starts serving it. Returns 0, or -1 after a
// line on standard error; the command socket serves on either way.
int api_service_start(const std::string& path);
// Removes the socket file (termination); safe from the termination thread.
void api_service_remove_socket();

// The protocol's command table: runs `request` on the calling thread, which holds the turn
// and has `sink` active. Returns a result code, or API_STATUS_USAGE with `usage` set.
int api_run_command(const api_request& request, std::string* usage);
// API_STATUS_USAGE with `usage` set when the command table refuses `request` (an unknown word,
// a device option the command does not take, missing or surplus arguments, with the synopsis);
// 0 otherwise. Every request is checked so, the events and the agent's answers included.
int api_request_refusal(const api_request& request, std::string* usage);
// True when the daemon has a handler for the table's `word` (each row must have one).
bool api_command_bound(const std::string& word);
// True when `word` is served without the command turn (registered below).
bool api_serves_without_turn(const std::string& word);
// The seconds `request` may take in all: its time-out, or for a `pair` without one the default
// and as long as the pairing's own bus call may take (an ask of the agent included).
int api_command_timeout(const api_request& request);
