// The steps of re-registration. Added at start-up before any pass can run, then only read.
#include "bus/reregistration.h"

namespace {

std::vector<reregistration_step>& steps() {
    static std::vector<reregistration_step> list;
    return list;
}

}  // namespace

void reregistration_add_step(const reregistration_step& step) {
    for (const reregistration_step& known : steps())
        if (known.run == step.run) return;  // a room that subscribes twice runs once
    steps().push_back(step);
}

const std::vector<reregistration_step>& reregistration_steps() { return steps(); }
