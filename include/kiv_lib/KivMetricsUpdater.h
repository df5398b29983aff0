// The metrics updater: keeps the watch table updating and listening for device events on threads
// of its own between start() and stop(). start() and stop() are safe from any thread.
#ifndef KIV_LIB_KIVMETRICSUPDATER_H_
#define KIV_LIB_KIVMETRICSUPDATER_H_

namespace jov {
namespace kiv {

class KivMetricsUpdater {
 public:
  // Starts the update and notification loops unless they are running. Passes on the system error
  // of a thread that cannot be created, with the updater left stopped. A watch-table call that
  // throws does not end its loop; the first failure is logged at level 0 and the ones after it
  // are counted in at most one level-0 line a minute.
  virtual void start() = 0;
  // Makes both loops end and returns once they have, however long a running watch-table call
  // takes; while it waits for one, it says so at level 0 every 10 s.
  virtual void stop() = 0;

 protected:
  // Not virtual: an updater is owned and destroyed as its implementation type, never through
  // this interface.
  ~KivMetricsUpdater() = default;
};

}  // namespace kiv
}  // namespace jov

#endif  // KIV_LIB_KIVMETRICSUPDATER_H_
