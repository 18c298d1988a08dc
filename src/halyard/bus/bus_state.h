// The process-wide bus state: the daemon's connection to the system bus, its unique name there,
// and the path of the adapter it drives. Start-up sets them (core/main.cpp); every room reads.
#pragma once

#include <atomic>
#include <gio/gio.h>

// Set once at start-up before the listener thread exists, then only read.
extern GDBusConnection* m_connection;
extern gchar* serv_unique_name;
// Found after the listener has started, so commands read it atomically and may see null.
extern std::atomic<gchar*> m_adapter;

// Replaces the adapter path (a new owner of "org.bluez" may list another first adapter). The
// previous string stays allocated: a command may still be reading it.
void set_adapter_path(const gchar* path);
