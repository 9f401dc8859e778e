// The process-wide list of SIGHUP handlers.
//
// SIGHUP means "configuration reload": while certificate sync runs, it
// registers a handler that schedules an immediate cycle and removes it when
// its loop ends. The service host's signal thread calls Dispatch() for every
// SIGHUP; when nothing is registered the host logs one information line and
// otherwise ignores the signal (the process never dies of SIGHUP).
//
// Register, Dispatch and Count may be called from any thread. Handlers run on
// the thread that calls Dispatch (the signal thread), one after the other,
// under an internal lock that Registration's destructor also takes: once the
// destructor has returned, the handler is not running and never runs again.
// A handler must therefore not destroy a Registration itself, and a
// Registration must not be destroyed while holding a lock that the handler
// takes (the two would wait for each other).
#ifndef VARNEL_SHARED_HOSTING_SIGHUP_HANDLERS_H_
#define VARNEL_SHARED_HOSTING_SIGHUP_HANDLERS_H_

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Varnel::Shared::Hosting {

class SighupHandlers {
 public:
  // Removes its handler when destroyed (or when Reset() is called). Movable.
  class Registration {
   public:
    Registration() = default;
    ~Registration();
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    void Reset();
    bool IsActive() const noexcept { return id_ != 0; }

   private:
    friend class SighupHandlers;
    explicit Registration(std::uint64_t id) : id_(id) {}
    std::uint64_t id_ = 0;
  };

  // Adds `handler`; it stays registered while the returned object lives.
  [[nodiscard]] static Registration Register(std::function<void()> handler);

  // Runs every registered handler in registration order. Returns false when
  // none is registered. A handler that throws is skipped over.
  static bool Dispatch();

  static std::size_t Count();
};

}  // namespace Varnel::Shared::Hosting

#endif  // VARNEL_SHARED_HOSTING_SIGHUP_HANDLERS_H_
