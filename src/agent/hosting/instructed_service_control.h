// The two calls the launcher makes on the instructed-service controller
// (certificate sync and the mesh are started and stopped by the controller,
// never by the launcher): hand over the launcher's stop token once at start,
// and stop every instructed service at shutdown.
//
// AdaptInstructedServiceControl wraps any controller object that has the
// two methods `AttachHostStoppingToken(std::stop_token)` and
// `StopAllProductServices()`, so the controller needs no base class. The
// launcher calls both under its own lock, from the entry thread (attach) and
// the signal thread (stop).
#ifndef VARNEL_AGENT_HOSTING_INSTRUCTED_SERVICE_CONTROL_H_
#define VARNEL_AGENT_HOSTING_INSTRUCTED_SERVICE_CONTROL_H_

#include <memory>
#include <stop_token>
#include <utility>

namespace Varnel::Agent::Hosting {

class IInstructedServiceControl {
 public:
  virtual ~IInstructedServiceControl() = default;
  virtual void AttachHostStoppingToken(std::stop_token token) = 0;
  virtual void StopAllProductServices() = 0;
};

template <typename Controller>
std::shared_ptr<IInstructedServiceControl> AdaptInstructedServiceControl(std::shared_ptr<Controller> controller) {
  class Adapter final : public IInstructedServiceControl {
   public:
    explicit Adapter(std::shared_ptr<Controller> controller) : controller_(std::move(controller)) {}
    void AttachHostStoppingToken(std::stop_token token) override {
      controller_->AttachHostStoppingToken(std::move(token));
    }
    void StopAllProductServices() override { controller_->StopAllProductServices(); }

   private:
    std::shared_ptr<Controller> controller_;
  };
  if (!controller) return nullptr;
  return std::make_shared<Adapter>(std::move(controller));
}

}  // namespace Varnel::Agent::Hosting

#endif  // VARNEL_AGENT_HOSTING_INSTRUCTED_SERVICE_CONTROL_H_
