/*
 * Folds the plan's steps that apply to one command into a single Response, starting from whether
 * its text gets an answer by default. A later step overwrites an earlier one only in the fields it
 * sets, so effects of different kinds add up.
 */
#include "response.h"

namespace {

// "$", three characters, ":" and the arguments, with anything before the
// "$", as the utility's command files have them.
bool has_command_shape(std::string_view text) {
    const std::size_t dollar = text.find('$');
    // The size check comes first, so "$MS" gives false without index 4 being read.
    return dollar != std::string_view::npos && dollar + 4 < text.size() && text[dollar + 4] == ':';
}

// The restore and reset requests await no answer, so none is given.
bool answered_by_default(std::string_view text) {
    return has_command_shape(text) && text != "$MSR:@" && text != "$RBT:@";
}

}  // namespace

Response response_for(const std::vector<PlanStep>& plan, std::int64_t number,
                      std::string_view text) {
    Response response;
    response.answer = answered_by_default(text);
    for (const PlanStep& step : plan) {
        if (!step_applies(step, number, text)) continue;
        switch (step.action) {
            case StepAction::late:
            case StepAction::at:
                // Both actions set both fields, so the last one wins whole: at 20, then late 50,
                // leaves 50 with timed_from_arrival false.
                response.delay_ms = step.value;
                response.timed_from_arrival = step.action == StepAction::at;
                break;
            case StepAction::silent: response.answer = false; break;
            case StepAction::answer:
                response.answer = true;
                // Drops the pieces of an earlier refuse or reply, which brings back the default
                // "AOK\r\n".
                response.pieces.clear();
                break;
            case StepAction::refuse:
            case StepAction::reply:
                response.answer = true;
                response.pieces = step.pieces;
                break;
            // Points into plan, so the plan's steps must outlive the Response and stay in place.
            case StepAction::chatter: response.chatter = &step; break;
            case StepAction::vanish: response.vanish_after_ms = step.value; break;
            case StepAction::suspend:
                response.suspend = true;
                response.resume_after_ms = step.value;
                break;
            case StepAction::reboot: response.reboot_ms = step.value; break;
            case StepAction::replug: response.replug_ms = step.value; break;
        }
    }
    return response;
}
