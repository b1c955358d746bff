// The queue that carries work from other threads to the main thread.

#include "desktop/gtk_app_impl.hpp"

#include <deque>
#include <mutex>
#include <utility>

namespace desktop {

// Under the lock, a closed queue refuses the task, cancelling it once the lock is released.
// Otherwise the task is appended, and only the first task after a drain schedules a new idle
// drain, so a burst of calls shares one.
bool GtkApp::Impl::enqueue(Task task) {
  std::unique_lock lock(queue_mutex);
  if (closed) {
    lock.unlock();
    if (task.cancel) task.cancel();
    return false;
  }
  queue.push_back(std::move(task));
  if (drain_source == 0)
    drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
  return true;
}

gboolean GtkApp::Impl::drain(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::deque<Task> tasks;
  {
    std::lock_guard lock(impl->queue_mutex);
    // The tasks are taken and drain_source is reset under the lock, then run unlocked. A task that
    // enqueues more work therefore schedules a fresh drain rather than deadlocking.
    tasks.swap(impl->queue);
    impl->drain_source = 0;
  }
  for (Task& t : tasks) t.run();
  return G_SOURCE_REMOVE;
}

// Once closed, no task runs again: pending tasks are taken, the scheduled drain is removed, and
// their cancels run outside the lock.
void GtkApp::Impl::close_queue() {
  std::deque<Task> tasks;
  {
    std::lock_guard lock(queue_mutex);
    closed = true;
    tasks.swap(queue);
    if (drain_source != 0) g_source_remove(drain_source);
    drain_source = 0;
  }
  for (Task& t : tasks)
    if (t.cancel) t.cancel();
}

}  // namespace desktop
