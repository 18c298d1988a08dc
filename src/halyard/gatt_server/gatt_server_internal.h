// What the GATT server's modules share among themselves: the few helpers that build their
// values and signals. Not for other rooms.
#pragma once

#include <gio/gio.h>

#include "bus/bus.h"

// Floating variants: a NULL-terminated word list as "as", `length` bytes as "ay".
GVariant* strv_variant(const char* const* words);
GVariant* bytes_variant(const guint8* bytes, gint32 length);

// PropertiesChanged of one characteristic property (takes the floating `value`).
gboolean emit_characteristic_changed(GDBusConnection* conn, const gchar* path, const char* name,
                                     GVariant* value, GError** error);

// Handler of the service objects, which answer no method of their own (gatt_handlers.cpp).
void gatt_service_method_call(GDBusConnection* conn, const gchar* sender, const gchar* object_path,
                              const gchar* interface_name, const gchar* method_name,
                              GVariant* parameters, GDBusMethodInvocation* invocation,
                              gpointer user_data);
