#pragma once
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
    explicit TaskQueue(Handler& handler) : handler {handler}, running {true} {
        // Started here, once every field the worker touches exists.
        thread = std::thread {[this] { run(); }};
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

    void push(Record record) {
        std::lock_guard lock {mutex};
        records.push_back(std::move(record));
        condition.notify_one();
    }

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
