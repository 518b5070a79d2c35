// How YaraScan runs: taken once at start-up from the command line
// (--yara-rules, --yara-timeout, --yara-max-matches, --yara-client-rules)
// and handed to every request in its context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/yara_engine.h"

namespace tarnwick {

inline constexpr unsigned kDefaultYaraTimeoutSeconds = 10;
inline constexpr unsigned kMaxYaraTimeoutSeconds = 3600;
inline constexpr uint64_t kDefaultYaraMaxListedMatches = 1000;
inline constexpr uint64_t kMaxYaraListedMatches = 1000000;

struct YaraScanSettings {
    std::shared_ptr<const platform::YaraRules> rules;  // --yara-rules; null: none loaded
    size_t rule_count = 0;
    unsigned timeout_seconds = kDefaultYaraTimeoutSeconds;
    uint64_t max_listed_matches = kDefaultYaraMaxListedMatches;  // per string
    bool client_rules = false;  // requests may carry rule text
};

}  // namespace tarnwick
