// What the regulator does about one command: the plan's steps that apply
// to it, taken in their order, on top of the answer that every command
// but the restore and reset requests gets.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "options.h"
#include "plan.h"

// What one command gets, once every step of the plan that applies has had
// its say.
struct Response {
    bool answer = false;
    std::int64_t delay_ms = 0;
    bool timed_from_arrival = false;  // delay_ms from the last byte or frame
    std::vector<ReplyPiece> pieces;   // empty: "AOK\r\n"
    const PlanStep* chatter = nullptr;
    std::int64_t vanish_after_ms = never;
    bool suspend = false;
    std::int64_t resume_after_ms = never;
    std::int64_t reboot_ms = 0;
    std::int64_t replug_ms = 0;
};

// The response to the command of this number (from 1) and text.
Response response_for(const std::vector<PlanStep>& plan, std::int64_t number,
                      std::string_view text);
