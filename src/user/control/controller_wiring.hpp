#pragma once
// The program's own collaborators of the controller (see controller_steps.hpp).
// A standard header comes before Asio's, so Asio sees the library's aligned allocation in every unit.
#include <memory>
#include <string>

#include <asio/thread_pool.hpp>

#include "user/control/controller_steps.hpp"

namespace launcher {

// The steps as this build provides them. Blocking work (starting the game client) runs on
// `blocking`, which must outlive every use of the steps. `extra_ca_pem` (tests only) is one more CA
// that the server choice and the self-update check trust besides the built-in roots.
ControllerStepsPtr default_controller_steps(asio::thread_pool& blocking, std::string extra_ca_pem = {});

}  // namespace launcher
