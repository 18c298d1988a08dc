// The records of the daemon's own GATT tree: services, their characteristics and descriptors
// with their values, kept for the handlers and the local commands, and the lookups over them.
#include <mutex>

#include "gatt_client/gatt.h"

std::mutex gatt_records_mutex;
GList* gatt_services = nullptr;

void free_gatt_desc_info(gatt_desc_info* info) {
    if (!info) return;
    g_free(info->desc_path);
    g_free(info->desc_uuid);
    g_free(info->desc_value);
    g_free(info);
}

void free_gatt_char_info(gatt_char_info* info) {
    if (!info) return;
    g_free(info->char_path);
    g_free(info->char_uuid);
    g_free(info->char_value);
    g_free(info);
}

void free_gatt_service_info(gatt_service_info* info) {
    if (!info) return;
    g_free(info->serv_path);
    g_free(info->serv_uuid);
    g_free(info);
}

gatt_service_info* find_service_from_service(const char* serv_path) {
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        if (service && g_strcmp0(service->serv_path, serv_path) == 0) return service;
    }
    return nullptr;
}

gatt_char_info* gatt_find_char_from_path(const char* char_path) {
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        if (!service) continue;
        for (GList* c = service->char_data; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            if (g_strcmp0(characteristic->char_path, char_path) == 0) return characteristic;
        }
    }
    return nullptr;
}

gatt_desc_info* gatt_find_desc_from_path(const char* desc_path) {
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        if (!service) continue;
        for (GList* c = service->char_data; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            for (GList* d = characteristic->desc_data; d; d = d->next) {
                auto* descriptor = static_cast<gatt_desc_info*>(d->data);
                if (g_strcmp0(descriptor->desc_path, desc_path) == 0) return descriptor;
            }
        }
    }
    return nullptr;
}

service_path gatt_find_path_from_uuid(const char* uuid) {
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        if (!service) continue;
        for (GList* c = service->char_data; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            if (g_strcmp0(characteristic->char_uuid, uuid) == 0)
                return {TRUE, characteristic->char_path};
            for (GList* d = characteristic->desc_data; d; d = d->next) {
                auto* descriptor = static_cast<gatt_desc_info*>(d->data);
                if (g_strcmp0(descriptor->desc_uuid, uuid) == 0)
                    return {FALSE, descriptor->desc_path};
            }
        }
    }
    return {FALSE, nullptr};
}

gatt_char_info* gatt_find_char_from_uuid(const char* uuid) {
    for (GList* s = gatt_services; s; s = s->next) {
        auto* service = static_cast<gatt_service_info*>(s->data);
        if (!service) continue;
        for (GList* c = service->char_data; c; c = c->next) {
            auto* characteristic = static_cast<gatt_char_info*>(c->data);
            if (g_strcmp0(characteristic->char_uuid, uuid) == 0) return characteristic;
        }
    }
    return nullptr;
}

bool gatt_services_exist() {
    std::lock_guard lock(gatt_records_mutex);
    return gatt_services != nullptr;
}
