/*
 * Turns each message from the command topic into a request, has a worker run it on the daemon's
 * socket and publishes the outcome. submit checks the message on the caller's thread and either
 * refuses it through deliver or queues a job that calls api_run and then deliver. start must come
 * before submit, because both submit and deliver use link_. stop raises stop_flag_, which queued
 * jobs and api_run read, and then joins the workers.
 */
#include "mqtt/command_runner.h"

#include <memory>
#include <mosquitto.h>

#include "mqtt/api_client.h"
#include "mqtt/mqtt_link.h"
#include "mqtt/mqtt_request.h"

namespace {

// Requests waiting for a worker; beyond that a request is answered at once with status 75.
constexpr size_t WAITING_MAX = 1024;

}  // namespace

command_runner::command_runner(const bridge_config& config) : config_(config), jobs_(WAITING_MAX) {}

void command_runner::start(mqtt_link* link) {
    link_ = link;
    for (int index = 0; index < config_.workers; ++index) workers_.emplace_back([this] { jobs_.serve(); });
}

void command_runner::stop() {
    // Raised before the queue is stopped, so a job taken from now on answers that the bridge is
    // stopping instead of running its command.
    stop_flag_ = true;
    jobs_.stop();
    for (std::thread& worker : workers_) worker.join();
    // Leaves nothing to join when the destructor calls stop a second time.
    workers_.clear();
}

void command_runner::deliver(const mqtt_request& request, const std::string& payload) {
    const std::string* correlation = request.correlation.empty() ? nullptr : &request.correlation;
    // Without an id there is no reply/ID topic to answer on, so the answer goes to the error
    // topic.
    if (request.id.node)
        link_->publish(link_->topic("reply/" + request.id_text), payload, correlation);
    else
        link_->publish(link_->topic("error"), payload, correlation);
    // A response topic with wildcards cannot be published to; reply/ID has the answer anyway.
    if (!request.response_topic.empty() && mosquitto_pub_topic_check(request.response_topic.c_str()) == MOSQ_ERR_SUCCESS)
        link_->publish(request.response_topic, payload, correlation);
}

void command_runner::submit(mqtt_command_message message) {
    auto request = std::make_shared<mqtt_request>();
    request->correlation = std::move(message.correlation);
    std::string fault;
    // A response topic in the board's own tree is never published to, not even with a refusal.
    const std::string board_root = link_->topic("");
    std::string topic_fault;
    if (!message.response_topic.empty() && !mqtt_response_topic_allowed(message.response_topic, board_root))
        topic_fault = "the response topic may not be in " + board_root + "# but under " + board_root + "reply/";
    else
        request->response_topic = std::move(message.response_topic);
    // The payload is not parsed here, so the refusal has no id and goes to the error topic, and to
    // the response topic if that was accepted.
    if (message.oversize) {
        fault = "request longer than " + std::to_string(MQTT_REQUEST_MAX) + " bytes";
        deliver(*request, mqtt_refusal_json(nullptr, "", fault));
        return;
    }
    if (!mqtt_request_parse(message.payload.data(), message.payload.size(), request.get(), &fault)) {
        deliver(*request, mqtt_refusal_json(request->id.node, request->cmd, fault));
        return;
    }
    // Refused only after parsing, so that the refusal carries the request's id and command.
    if (!topic_fault.empty()) {
        deliver(*request, mqtt_refusal_json(request->id.node, request->cmd, topic_fault));
        return;
    }
    // The job shares ownership of the request, which must outlive submit and is still needed below
    // when the queue is full.
    const bool queued = jobs_.push(request->queue, [this, request] {
        api_reply reply;
        if (stop_flag_) {
            // Waiting when the bridge was told to stop: answered, not run.
            reply.status = API_STATUS_UNREACHABLE;
            reply.failure = "halyard-mqtt is stopping; the command was not run";
        } else {
            api_run(config_.api_socket, mqtt_request_line(*request), mqtt_request_wait_s(*request), &stop_flag_, &reply);
            if (on_ran) on_ran(request->cmd);
        }
        deliver(*request, mqtt_reply_json(request->id.node, reply, request->cmd));
    });
    if (!queued) {
        api_reply busy;
        busy.status = API_STATUS_BUSY;
        busy.failure = "halyard-mqtt is busy: " + std::to_string(WAITING_MAX) + " requests wait; try again";
        deliver(*request, mqtt_reply_json(request->id.node, busy, request->cmd));
    }
}
