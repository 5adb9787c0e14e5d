/*
 * Backs offload() with one process-wide thread pool and turns exceptions that escape offloaded
 * work into error values.
 */
#include "sys/blocking.hpp"

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

namespace kivosh::sys {

boost::asio::thread_pool& blocking_pool() {
  // Programs that never call start_blocking_pool (tests, benchmarks) get it on first use.
  static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  return pool;
}

// The first call to blocking_pool() constructs its static pool and starts the threads; later calls
// only return it.
void start_blocking_pool() {
  (void)blocking_pool();
}

error error_of(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return error{"out of memory", ENOMEM, error_kind::platform};
  } catch (const std::system_error& s) {
    // Only these two categories hold errno numbers that reason() can describe; other codes keep
    // sys at 0.
    if (s.code().category() == std::generic_category() ||
        s.code().category() == std::system_category())
      return error{reason(s.code().value()), s.code().value(), error_kind::platform};
    return error{s.what()};
  } catch (const std::exception& x) {
    return error{x.what()};
  } catch (...) {
    return error{"unknown failure"};
  }
}

}  // namespace kivosh::sys
