#pragma once
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace ostrel::utils {

// A single-consumer work queue: any thread pushes records, one worker thread hands them to the
// handler in order, without holding the queue's lock while the handler runs.
//
// Destruction stops the worker after the record it is handling (and at most one more); records
// still queued then are dropped, so a process that exits does not wait for them.
template <class Record, class Handler>
class TaskQueue {
public:
    // thread_name, when given, names the worker as tools show it (at most 15 characters).
    explicit TaskQueue(Handler& handler, const char* thread_name = nullptr) : handler {handler}, running {true} {
        // Started here, once every field the worker touches exists.
        thread = std::thread {[this] { run(); }};
        // Named from here, so that the name is there once construction returns.
        if (thread_name != nullptr) {
            pthread_setname_np(thread.native_handle(), thread_name);
        }
    }

    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    ~TaskQueue() {
        {
            std::lock_guard lock {mutex};
            running = false;
        }
        condition.notify_one();
        thread.join();
    }

    // Appends a record and wakes the worker; takes the lock only for that.
    void push(Record record) {
        std::lock_guard lock {mutex};
        records.push_back(std::move(record));
        condition.notify_one();
    }

    // Cleared when destruction begins.
    bool is_running() const { return running; }

private:
    void run() {
        while (running) {
            std::unique_lock lock {mutex};
            while (records.empty()) {
                if (!running) {
                    return;
                }
                condition.wait(lock);
            }
            Record record {std::move(records.front())};
            records.pop_front();
            lock.unlock();
            handler(record);
            // Leaving the scope drops the record under the lock, then releases it.
            lock.lock();
        }
    }

    Handler& handler;
    std::thread thread;
    std::atomic<bool> running;
    std::deque<Record> records;
    std::mutex mutex;
    std::condition_variable condition;
};

}  // namespace ostrel::utils
