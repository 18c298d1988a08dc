#include "api/api_keep.h"

#include <glib.h>
#include <vector>

#include "api/api_reply.h"
#include "bus/object_copy.h"
#include "common/result_codes.h"
#include "keeper/keeper.h"

namespace {

// Said at once as a message, and the result's reason.
int refuse(int code, const std::string& why) {
    if (reply_sink* sink = reply_active()) sink->message(why.c_str());
    return command_failed(code, why);
}

}  // namespace

int api_keep(const api_request& request, std::string*) {
    keep_request wanted;
    std::string error;
    if (!keep_parse_arguments(request.args, &wanted, &error)) return refuse(VELMAR_BLUETOOTH_PARAM_ERR, error);
    if (!keeper_keep(wanted, &error)) return refuse(VELMAR_BLUETOOTH_FILE_ERR, error);
    // Kept all the same: the device is connected once BlueZ sees it.
    copied_device device;
    const bool known = object_copy_device(wanted.address, &device);
    std::string uuids;
    for (const std::string& uuid : wanted.notify) uuids += " " + uuid;
    g_print("keep: keeping %s%s%s%s\n", wanted.address.c_str(), uuids.empty() ? "" : ", notify", uuids.c_str(),
            wanted.scan ? ", scan" : "");
    if (reply_active()) {
        std::vector<const char*> notify;
        for (const std::string& uuid : wanted.notify) notify.push_back(uuid.c_str());
        notify.push_back(nullptr);
        reply_record record("kept");
        record.set("address", wanted.address.c_str()).set_strv("notify", notify.data()).set("scan", wanted.scan);
        record.set("known", known);
        reply_data(record);
        if (!known) {
            const std::string said = "BlueZ does not know " + wanted.address + ": it is kept, and connected once BlueZ sees it";
            reply_active()->message(said.c_str());
        }
    }
    return VELMAR_BLUETOOTH_SUCCESS;
}

namespace {

api_forget_refusal forget_refusal = nullptr;

}  // namespace

void api_forget_set_refusal(api_forget_refusal refusal) { forget_refusal = refusal; }

int api_forget(const api_request& request, std::string*) {
    std::string address;
    if (request.args.size() != 1 || !keep_parse_address(request.args[0], &address))
        return refuse(VELMAR_BLUETOOTH_PARAM_ERR, "forget takes one device address");
    std::string error;
    if (forget_refusal && forget_refusal(address, &error)) {
        g_print("keep: %s\n", error.c_str());
        if (reply_sink* sink = reply_active()) sink->set_reason(error);
        return refuse(VELMAR_BLUETOOTH_PARAM_ERR, error);
    }
    switch (keeper_forget(address, &error)) {
    case keeper_forget_result::not_kept: return refuse(VELMAR_BLUETOOTH_PARAM_ERR, address + " is not kept");
    case keeper_forget_result::not_saved: return refuse(VELMAR_BLUETOOTH_FILE_ERR, error);
    case keeper_forget_result::forgotten: break;
    }
    g_print("keep: forgot %s\n", address.c_str());
    return VELMAR_BLUETOOTH_SUCCESS;
}
