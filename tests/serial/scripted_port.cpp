/*
 * Imitates a serial driver in memory. A wait, a read or a write either finishes at once under
 * mutex_ or fills its own slot (wait_, read_, write_), which is completed later and whose outcome
 * finish reports. The test's calls change the queue, errors and events: raiseLocked hands events
 * to a pending wait or keeps them in history_, while settleRead, on the driver thread, moves
 * queued bytes into a pending read. changed_ wakes both that thread and the await calls. A slot
 * that cancel marks stuck stays pending, and so blocks a new operation of its kind, until
 * completeStuck frees it.
 */
#include "tests/serial/scripted_port.h"

#include <algorithm>
#include <cstring>

namespace mub {

// driver_ is declared last in the class, so the thread starts only once the lock, the condition
// variable and the slots it uses exist.
ScriptedPort::ScriptedPort(const Behaviour& behaviour, const COMMTIMEOUTS& timeouts)
    : behaviour_(behaviour), timeouts_(timeouts), driver_([this] { drive(); }) {}

ScriptedPort::~ScriptedPort() {
    {
        // Set under the lock so that drive cannot test ending_, miss the notification and then
        // sleep for good, which would block the join.
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    driver_.join();
}

DWORD ScriptedPort::clearError(DWORD* errors, COMSTAT* status) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (holdClearError_) {
        // The hold serves one call only. The wait below releases mutex_, so the line and the other
        // calls carry on meanwhile, and the byte count reported is the one after release.
        holdClearError_ = false;
        clearErrorHeld_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !clearErrorHeld_ || ending_; });
    }
    *errors = errors_;
    errors_ = 0;
    std::memset(status, 0, sizeof *status);
    status->cbInQue = static_cast<DWORD>(queue_.size());
    return ERROR_SUCCESS;
}

DWORD ScriptedPort::waitEvent(DWORD* events, OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> lock(mutex_);
    ResetEvent(overlapped->hEvent);
    if (wait_.pending) {
        ++misuse_;
        return ERROR_INVALID_PARAMETER;
    }
    // A failure meant for a pended wait passes this test and also skips the history below, so the
    // wait pends even if events are already kept.
    if (behaviour_.waitFailure != ERROR_SUCCESS && !behaviour_.failureAfterPending)
        return behaviour_.waitFailure;
    if (mask_ == 0) return ERROR_INVALID_PARAMETER;
    if ((history_ & mask_) != 0 && behaviour_.waitFailure == ERROR_SUCCESS) {
        *events = history_ & mask_;
        history_ = 0;
        return ERROR_SUCCESS;
    }
    wait_ = Operation{};
    wait_.overlapped = overlapped;
    wait_.pending = true;
    wait_.thread = GetCurrentThreadId();
    wait_.events = events;
    changed_.notify_all();
    return ERROR_IO_PENDING;
}

DWORD ScriptedPort::read(uint8_t* bytes, DWORD count, DWORD* got, OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> lock(mutex_);
    ResetEvent(overlapped->hEvent);
    if (read_.pending) {
        ++misuse_;
        return ERROR_INVALID_PARAMETER;
    }
    // Emptied before the size test, so bytes reported by an earlier clearError are gone and this
    // read finds nothing.
    if (dropAtNextRead_) {
        queue_.clear();
        dropAtNextRead_ = false;
    }
    const COMMTIMEOUTS& t = timeouts_;
    const bool atOnce = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                        t.ReadTotalTimeoutConstant == 0;
    // Under the return-at-once time-outs an empty queue still succeeds here, with a count of 0.
    if (!behaviour_.readsPend && (atOnce || queue_.size() >= count)) {
        DWORD n = std::min<DWORD>(count, static_cast<DWORD>(queue_.size()));
        std::memcpy(bytes, queue_.data(), n);
        queue_.erase(0, n);
        *got = n;
        return ERROR_SUCCESS;
    }
    read_ = Operation{};
    read_.overlapped = overlapped;
    read_.pending = true;
    read_.thread = GetCurrentThreadId();
    read_.bytes = bytes;
    read_.want = count;
    read_.atOnce = atOnce;
    // For example, a multiplier of 2, a count of 10 and a constant of 50 give 70 ms. A total of 0
    // means no time-out: the read then pends until its count is queued.
    const DWORD total = t.ReadTotalTimeoutMultiplier * count + t.ReadTotalTimeoutConstant;
    read_.timed = !atOnce && total > 0;
    read_.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(total);
    // Wakes the driver thread, which may be sleeping without a deadline, so that it settles this
    // read or takes up its time-out.
    changed_.notify_all();
    return ERROR_IO_PENDING;
}

DWORD ScriptedPort::write(const uint8_t* bytes, DWORD count, DWORD* written,
                          OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> lock(mutex_);
    ResetEvent(overlapped->hEvent);
    if (write_.pending) {
        ++misuse_;
        return ERROR_INVALID_PARAMETER;
    }
    if (!behaviour_.writesHang) {
        written_.append(reinterpret_cast<const char*>(bytes), count);
        *written = count;
        return ERROR_SUCCESS;
    }
    write_ = Operation{};
    write_.overlapped = overlapped;
    write_.pending = true;
    // Only the pointer is kept, so the caller's bytes must stay in place while the write pends. An
    // aborted write adds nothing to written_.
    write_.source = bytes;
    write_.want = count;
    write_.thread = GetCurrentThreadId();
    changed_.notify_all();
    return ERROR_IO_PENDING;
}

DWORD ScriptedPort::finish(OVERLAPPED* overlapped, DWORD* count, DWORD timeoutMs) {
    *count = 0;
    // Waits without the lock, since whatever completes the operation needs it. Calls that succeed
    // at once neither signal the event nor fill a slot, so finish is for operations that returned
    // ERROR_IO_PENDING.
    if (WaitForSingleObject(overlapped->hEvent, timeoutMs) == WAIT_TIMEOUT)
        return ERROR_IO_INCOMPLETE;
    std::lock_guard<std::mutex> lock(mutex_);
    Operation* operation = overlapped == wait_.overlapped    ? &wait_
                           : overlapped == read_.overlapped  ? &read_
                           : overlapped == write_.overlapped ? &write_
                                                             : nullptr;
    if (!operation) {
        ++misuse_;
        return ERROR_INVALID_PARAMETER;
    }
    if (operation->pending) return ERROR_IO_INCOMPLETE;
    *count = operation->count;
    return operation->result;
}

DWORD ScriptedPort::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Operation* operation : {&wait_, &read_, &write_}) {
        if (!operation->pending || operation->stuck) continue;
        // An operation started by another thread is left running, yet the call still reports
        // success.
        if (operation->thread != GetCurrentThreadId()) continue;
        if (behaviour_.cancelCompletes)
            complete(*operation, ERROR_OPERATION_ABORTED, 0);
        else
            operation->stuck = true;
    }
    changed_.notify_all();
    return ERROR_SUCCESS;
}

DWORD ScriptedPort::purge(DWORD flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (flags & PURGE_RXCLEAR) queue_.clear();
    // Unlike cancel, this ends the read whichever thread started it.
    if ((flags & PURGE_RXABORT) && read_.pending && !read_.stuck)
        complete(read_, ERROR_OPERATION_ABORTED, 0);
    return ERROR_SUCCESS;
}

DWORD ScriptedPort::setMask(DWORD events) {
    std::lock_guard<std::mutex> lock(mutex_);
    mask_ = events;
    // Events kept under the old mask are dropped, so the next wait sees only those raised from now
    // on.
    history_ = 0;
    if (behaviour_.maskEndsWait && wait_.pending && !wait_.stuck) {
        *wait_.events = 0;
        complete(wait_, ERROR_SUCCESS, 0);
    }
    return ERROR_SUCCESS;
}

// A read already pending keeps the deadline and return-at-once choice worked out when it began;
// new values apply from the next read.
DWORD ScriptedPort::setTimeouts(const COMMTIMEOUTS& timeouts) {
    std::lock_guard<std::mutex> lock(mutex_);
    timeouts_ = timeouts;
    timeoutsSet_.push_back(timeouts);
    return ERROR_SUCCESS;
}

DWORD ScriptedPort::modemStatus(DWORD* lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    *lines = lines_;
    return ERROR_SUCCESS;
}

void ScriptedPort::arrive(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_ += bytes;
    raiseLocked(EV_RXCHAR);
    // Needed even after raiseLocked, which notifies only when it completes a wait: the driver
    // thread must look at a pending read again.
    changed_.notify_all();
}

void ScriptedPort::queueQuietly(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_ += bytes;
    changed_.notify_all();
}

void ScriptedPort::lineError(DWORD flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_ |= flags;
    raiseLocked(EV_ERR);
}

void ScriptedPort::arriveSpoilt(const std::string& bytes, DWORD flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_ |= flags;
    queue_ += bytes;
    // Raised together so that one wait reports both. Two separate raises would complete the wait
    // with the first event and leave the second in history_.
    raiseLocked(EV_RXCHAR | EV_ERR);
    changed_.notify_all();
}

void ScriptedPort::raise(DWORD events) {
    std::lock_guard<std::mutex> lock(mutex_);
    raiseLocked(events);
}

// Raises no event; a wait hears of the change only through a separate raise.
void ScriptedPort::setLines(DWORD lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_ = lines;
}

void ScriptedPort::dropAtNextRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    dropAtNextRead_ = true;
}

void ScriptedPort::holdNextClearError() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdClearError_ = true;
}

void ScriptedPort::releaseClearError() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also withdraws a hold that no clearError call has met yet.
    holdClearError_ = false;
    clearErrorHeld_ = false;
    changed_.notify_all();
}

// Returns false if the time runs out. A wait already pending is seen at once, so the call may come
// before or after the wait starts.
bool ScriptedPort::awaitWaitPending(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return wait_.pending && !wait_.stuck; });
}

bool ScriptedPort::awaitReadPending(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return read_.pending && !read_.stuck; });
}

bool ScriptedPort::awaitWritePending(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return write_.pending && !write_.stuck; });
}

bool ScriptedPort::awaitClearErrorHeld(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return clearErrorHeld_; });
}

std::string ScriptedPort::written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

int ScriptedPort::running() {
    std::lock_guard<std::mutex> lock(mutex_);
    return (wait_.pending && !wait_.stuck) + (read_.pending && !read_.stuck) +
           (write_.pending && !write_.stuck);
}

int ScriptedPort::stuck() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wait_.stuck + read_.stuck + write_.stuck;
}

int ScriptedPort::misuse() {
    std::lock_guard<std::mutex> lock(mutex_);
    return misuse_;
}

std::vector<COMMTIMEOUTS> ScriptedPort::timeoutsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeoutsSet_;
}

COMMTIMEOUTS ScriptedPort::timeouts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeouts_;
}

// Writes through the pointers given at the start, so those buffers and records must still exist
// even though the operation was cancelled. The pointer that is set tells the kind: a stuck read of
// 4 bytes gets "xxxx", not queued bytes, and a stuck write is added to written_.
int ScriptedPort::completeStuck() {
    std::lock_guard<std::mutex> lock(mutex_);
    int gone = 0;
    for (Operation* operation : {&wait_, &read_, &write_}) {
        if (!operation->stuck) continue;
        operation->stuck = false;
        operation->pending = false;
        if (operation->events) *operation->events = EV_RXCHAR;
        if (operation->bytes) std::memset(operation->bytes, 'x', operation->want);
        if (operation->source)
            written_.append(reinterpret_cast<const char*>(operation->source), operation->want);
        // SetEvent fails on a handle that has been closed, which is how a vanished event is
        // counted.
        if (!SetEvent(operation->overlapped->hEvent)) ++gone;
    }
    return gone;
}

// The caller holds mutex_ and has already stored any events or bytes. The event is signalled last,
// so a thread it wakes finds the result in place.
void ScriptedPort::complete(Operation& operation, DWORD result, DWORD count) {
    operation.pending = false;
    operation.result = result;
    operation.count = count;
    SetEvent(operation.overlapped->hEvent);
    changed_.notify_all();
}

void ScriptedPort::raiseLocked(DWORD events) {
    // Events outside the mask are lost, not kept: with a mask of EV_RXCHAR, raising EV_RXCHAR |
    // EV_ERR leaves only EV_RXCHAR.
    const DWORD e = events & mask_;
    if (e == 0) return;
    if (!wait_.pending || wait_.stuck) {
        history_ |= e;
        return;
    }
    // Reached only with failureAfterPending, as otherwise waitEvent fails before a wait can pend.
    if (behaviour_.waitFailure != ERROR_SUCCESS) {
        complete(wait_, behaviour_.waitFailure, 0);
        return;
    }
    *wait_.events = e;
    complete(wait_, ERROR_SUCCESS, 0);
}

void ScriptedPort::settleRead() {
    if (!read_.pending || read_.stuck) return;
    const bool due = read_.timed && std::chrono::steady_clock::now() >= read_.deadline;
    // With 8 bytes wanted and 3 queued, the read stays pending until its deadline and then
    // completes with 3. A return-at-once read that was made to pend completes with whatever is
    // there, even nothing.
    if (!read_.atOnce && queue_.size() < read_.want && !due) return;
    DWORD n = std::min<DWORD>(read_.want, static_cast<DWORD>(queue_.size()));
    std::memcpy(read_.bytes, queue_.data(), n);
    queue_.erase(0, n);
    complete(read_, ERROR_SUCCESS, n);
}

void ScriptedPort::drive() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ending_) {
        // Settled again after each wake-up, whatever caused it, so stray ones do no harm. The lock
        // is held except while waiting, so no change slips in between this check and the sleep.
        settleRead();
        if (read_.pending && !read_.stuck && read_.timed)
            changed_.wait_until(lock, read_.deadline);
        else
            changed_.wait(lock);
    }
}

}  // namespace mub
