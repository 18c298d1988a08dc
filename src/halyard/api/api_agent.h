// The scripting protocol's answer to the pairing agent's questions.
#pragma once

// Registers the `agent-reply` request; call before api_service_start.
void api_agent_register();
