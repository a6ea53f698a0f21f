// The digest wait's pauses. Internal to the server exchange.
#pragma once

#include <chrono>

#include "storage/client.h"

namespace sellomar::storage {

// The pause after `dormido`: grown by the schedule's factor, at most its
// longest pause.
std::chrono::nanoseconds siguienteEspera(std::chrono::nanoseconds dormido,
                                         const CalendarioDeEspera& calendario);

}  // namespace sellomar::storage
