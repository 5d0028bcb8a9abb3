// The model bus driver's PDO with answers set by the test.
#include "internal.h"

#include <algorithm>
#include <chrono>

namespace kmodel {
namespace {

// Maps each bus PDO's device object to its live BusPdo, so the static Dispatch can find the test
// object behind a device. It is guarded by g_registryMutex because Dispatch may be entered from
// completion threads as well as the test thread.
std::mutex g_registryMutex;
std::map<PDEVICE_OBJECT, BusPdo*> g_registry;

// Returns nullptr once the BusPdo's destructor has erased its entry, and Dispatch then answers
// like an absent device.
BusPdo* Find(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_registry.find(device);
    return it == g_registry.end() ? nullptr : it->second;
}

// Completes an IRP as the bus driver, from whatever thread calls this.
void CompleteAsPdo(PDEVICE_OBJECT device, PIRP irp, const PdoAnswer& answer)
{
    // kCompleteUntouched keeps whatever IoStatus.Status the IRP carries. Every other answer
    // overwrites it with answer.status before completion runs.
    if (answer.kind != PdoAnswer::kCompleteUntouched) irp->IoStatus.Status = answer.status;
    // The frame makes the completion count as code of `device`'s driver, the one holding the IRP,
    // in the same way CallDriverCode frames driver code. It is popped right after.
    internal::PushFrame(device);
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    internal::PopFrame();
}

}  // namespace

// The PDO gets a model driver of its own, with every major function slot pointing at
// BusPdo::Dispatch and no extension. It is registered only after creation, so Dispatch can reach
// it.
BusPdo::BusPdo(ULONG flags)
{
    device_ = CreateModelDevice(&BusPdo::Dispatch, flags, 0);
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_registry[device_] = this;
}

// Joins every later-completion thread in the model, not only this PDO's, before unregistering.
// Requests that reach the device after that are failed with STATUS_NO_SUCH_DEVICE.
BusPdo::~BusPdo()
{
    WaitForLaterCompletions();
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_registry.erase(device_);
}

// Settings are only appended, never replaced; a major-wide setting is stored with minor -1, and
// AnswerFor settles precedence.
void BusPdo::SetAnswer(UCHAR major, PdoAnswer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.push_back(Setting{major, -1, answer});
}

void BusPdo::SetAnswer(UCHAR major, UCHAR minor, PdoAnswer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.push_back(Setting{major, minor, answer});
}

// Example with settings (PNP,-1,A), (PNP,2,B), (PNP,-1,C). For minor 2: A is taken, B replaces it
// as specific, and C is skipped because best is already specific, so the result is B. For minor 3:
// A, then C as the later major-wide one. With no match the request is completed with
// STATUS_SUCCESS.
PdoAnswer BusPdo::AnswerFor(UCHAR major, UCHAR minor) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The latest matching setting wins; a minor-specific one beats a major-wide one.
    const Setting* best = nullptr;
    for (const Setting& s : settings_) {
        if (s.major != major || (s.minor != -1 && s.minor != minor)) continue;
        if (best == nullptr || s.minor != -1 || best->minor == -1) best = &s;
    }
    return best ? best->answer : PdoAnswer::Complete(STATUS_SUCCESS);
}

// There is one observer at a time; a new call replaces the previous one.
void BusPdo::OnRequest(std::function<void(const PdoRequest&)> observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

// There is one chooser at a time; a new call replaces the previous one.
void BusPdo::ChooseAnswers(AnswerChooser chooser)
{
    std::lock_guard<std::mutex> lock(mutex_);
    chooser_ = std::move(chooser);
}

// Returns a copy, so the caller can read it while further requests arrive on other threads.
std::vector<PdoRequest> BusPdo::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t BusPdo::CountRequests(UCHAR major) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const PdoRequest& r : requests_) n += r.major == major;
    return n;
}

size_t BusPdo::CountRequests(UCHAR major, UCHAR minor) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const PdoRequest& r : requests_) n += r.major == major && r.minor == minor;
    return n;
}

size_t BusPdo::HeldCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

// Takes the oldest held IRP and does nothing when none is held. The IRP is removed under mutex_
// but completed after the lock is released. Completion runs the driver's completion routines,
// which may send new requests to this PDO, and Dispatch locks the non-recursive mutex_.
void BusPdo::CompleteHeld(NTSTATUS status)
{
    PIRP irp;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (held_.empty()) return;
        irp = held_.front();
        held_.erase(held_.begin());
    }
    CompleteAsPdo(device_, irp, PdoAnswer::Complete(status));
}

// Returns false when this PDO does not hold `irp`, either because it never held it or because it
// has already been completed.
bool BusPdo::CompleteHeldIrp(PIRP irp, NTSTATUS status)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(held_.begin(), held_.end(), irp);
        if (it == held_.end()) return false;
        held_.erase(it);
    }
    CompleteAsPdo(device_, irp, PdoAnswer::Complete(status));
    return true;
}

// Swaps the thread list out under the model mutex and joins outside it, since completing threads
// and model routines take that mutex. It loops because a completion may lead the driver to send
// another kCompleteLater request, which adds a new thread while the joins run.
void BusPdo::WaitForLaterCompletions()
{
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(internal::M().mutex);
            threads.swap(internal::M().threads);
        }
        if (threads.empty()) return;
        for (std::thread& t : threads) t.join();
    }
}

NTSTATUS BusPdo::Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    BusPdo* pdo = Find(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (pdo == nullptr) {
        // A PDO whose test object is gone answers like an absent device.
        irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The setting-based answer is looked up first. The record snapshots the stack location,
    // IoStatus and IRQL as the request arrived.
    PdoAnswer answer = pdo->AnswerFor(stack->MajorFunction, stack->MinorFunction);
    PdoRequest request{irp, stack->MajorFunction, stack->MinorFunction,
                       *stack, irp->IoStatus, KeGetCurrentIrql()};
    // Observer and chooser are copied under the lock and called after it is released, so they may
    // call this PDO's methods without deadlocking.
    std::function<void(const PdoRequest&)> observer;
    AnswerChooser chooser;
    {
        std::lock_guard<std::mutex> lock(pdo->mutex_);
        pdo->requests_.push_back(request);
        observer = pdo->observer_;
        chooser = pdo->chooser_;
    }
    if (observer) observer(request);
    // A chooser that returns no answer leaves the setting-based one in place.
    if (chooser) {
        std::optional<PdoAnswer> chosen = chooser(request);
        if (chosen) answer = *chosen;
    }

    switch (answer.kind) {
    case PdoAnswer::kComplete:
    case PdoAnswer::kCompleteUntouched: {
        // The IRP may be gone after completion; return what it completes with.
        NTSTATUS status =
            answer.kind == PdoAnswer::kComplete ? answer.status : irp->IoStatus.Status;
        CompleteAsPdo(device, irp, answer);
        return status;
    }
    case PdoAnswer::kCompleteLater: {
        // The IRP is marked pending before STATUS_PENDING is returned, as the rules require.
        IoMarkIrpPending(irp);
        std::lock_guard<std::mutex> lock(internal::M().mutex);
        // Captures device, irp and answer by value, not the BusPdo. Without `racing` the thread
        // sleeps 2 ms, so completion usually comes after Dispatch has returned. With `racing` it
        // competes with the return path. Completion runs at answer.completionIrql.
        internal::M().threads.emplace_back([device, irp, answer] {
            if (!answer.racing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ScopedIrql irql(answer.completionIrql);
            CompleteAsPdo(device, irp, answer);
        });
        return STATUS_PENDING;
    }
    // The IRP stays pending here until CompleteHeld or CompleteHeldIrp takes it.
    case PdoAnswer::kHold: {
        IoMarkIrpPending(irp);
        std::lock_guard<std::mutex> lock(pdo->mutex_);
        pdo->held_.push_back(irp);
        return STATUS_PENDING;
    }
    }
    return STATUS_UNSUCCESSFUL;
}

}  // namespace kmodel
