/*
 * Turns language switches into at most one stored wake-up, through a one-slot channel that notify
 * fills and wait empties.
 */
#include "user/feeds/language_notifier.hpp"

#include <asio/use_awaitable.hpp>

namespace launcher {

LanguageNotifier::LanguageNotifier(const asio::any_io_executor& executor) : signal_(executor, 1) {}

void LanguageNotifier::notify() { (void)signal_.try_send(asio::error_code{}, true); }

asio::awaitable<void> LanguageNotifier::wait() { (void)co_await signal_.async_receive(asio::use_awaitable); }

}  // namespace launcher
