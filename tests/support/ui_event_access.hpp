#pragma once
// Reading one alternative of a UiEvent in a test: a wrong alternative fails the test (as an
// exception) instead of dereferencing null.
#include <stdexcept>
#include <string>

#include "user/channels/ui_event.hpp"

namespace launcher::testing {

template <class T>
const T& event_as(const UiEvent& event) {
  const T* value = event.get_if<T>();
  if (value == nullptr) throw std::logic_error("unexpected UiEvent alternative " + std::to_string(event.index()));
  return *value;
}

}  // namespace launcher::testing
