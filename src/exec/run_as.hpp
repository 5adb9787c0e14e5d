// Whether programs can run as the configured user and within the configured limits: checked
// once at start-up, so that a set-up that cannot work is a configuration error rather than a
// failure of every run.
#pragma once

#include "service/config.hpp"
#include "sys/error.hpp"

namespace kivosh {

// The service holds what changing the user and killing that user's processes take, the
// workspace and the temporary directory are usable by the user, and no limit is above the
// service's own hard limit (which a program could then never be given).
sys::status check_run_as(const config& c);

}  // namespace kivosh
