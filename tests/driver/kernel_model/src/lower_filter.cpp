// The model's lower filter device with answers set by the test.
#include "kmodel/lower_filter.h"

#include "internal.h"

namespace kmodel {
namespace {

// Maps each filter's device object to its LowerFilter so the static Dispatch can find the
// instance; every access takes g_registryMutex.
std::mutex g_registryMutex;
std::map<PDEVICE_OBJECT, LowerFilter*> g_registry;

// Returns null for a device that has no registered filter, for example once its LowerFilter has
// been destroyed.
LowerFilter* Find(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> lock(g_registryMutex);
    auto it = g_registry.find(device);
    return it == g_registry.end() ? nullptr : it->second;
}

}  // namespace

LowerFilter::LowerFilter(PDEVICE_OBJECT pdo)
{
    // The new device copies DO_POWER_PAGABLE from the PDO. lower_ is the device returned by the
    // attach, and it receives every forwarded request.
    device_ = CreateModelDevice(&LowerFilter::Dispatch, pdo->Flags & DO_POWER_PAGABLE, 0);
    lower_ = IoAttachDeviceToDeviceStack(device_, pdo);
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_registry[device_] = this;
}

LowerFilter::~LowerFilter()
{
    // Later completions are waited for before unregistering. A request dispatched after the erase
    // is completed with STATUS_NO_SUCH_DEVICE.
    BusPdo::WaitForLaterCompletions();
    std::lock_guard<std::mutex> lock(g_registryMutex);
    g_registry.erase(device_);
}

void LowerFilter::SetAnswer(UCHAR major, FilterAnswer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A minor of -1 marks a setting that matches every minor of this major.
    settings_.push_back(Setting{major, -1, answer});
}

void LowerFilter::SetAnswer(UCHAR major, UCHAR minor, FilterAnswer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.push_back(Setting{major, minor, answer});
}

// Among matching settings, an exact-minor setting beats a major-only one, and a later setting
// beats an earlier one of the same kind. Example: set (PNP, Hold), then (PNP, 2, Complete), then
// (PNP, Pass). Minor 2 gets Complete, because the final major-only setting cannot replace an exact
// match. Minor 3 gets Pass. If no setting matches, the result is Pass.
FilterAnswer LowerFilter::AnswerFor(UCHAR major, UCHAR minor) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const Setting* best = nullptr;
    for (const Setting& s : settings_) {
        if (s.major != major || (s.minor != -1 && s.minor != minor)) continue;
        if (best == nullptr || s.minor != -1 || best->minor == -1) best = &s;
    }
    return best ? best->answer : FilterAnswer::Pass();
}

std::vector<PdoRequest> LowerFilter::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers can inspect it without holding the lock.
    return requests_;
}

size_t LowerFilter::CountRequests(UCHAR major, UCHAR minor) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const PdoRequest& r : requests_) n += r.major == major && r.minor == minor;
    return n;
}

size_t LowerFilter::HeldCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
}

// Held requests come out oldest first; returns null when none are held.
PIRP LowerFilter::TakeHeld()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_.empty()) return nullptr;
    PIRP irp = held_.front();
    held_.erase(held_.begin());
    return irp;
}

void LowerFilter::PassHeld()
{
    PIRP irp = TakeHeld();
    if (irp == nullptr) return;
    // While the request goes down or completes, CurrentDevice reports this filter's device, so the
    // model attributes those calls to it.
    internal::PushFrame(device_);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IofCallDriver(lower_, irp);
    internal::PopFrame();
}

void LowerFilter::CompleteHeld(NTSTATUS status)
{
    PIRP irp = TakeHeld();
    if (irp == nullptr) return;
    irp->IoStatus.Status = status;
    internal::PushFrame(device_);
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    internal::PopFrame();
}

NTSTATUS LowerFilter::Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    LowerFilter* filter = Find(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (filter == nullptr) {
        irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The answer is read before the request is recorded. AnswerFor takes mutex_ itself, and
    // std::mutex cannot be locked twice by the same thread.
    FilterAnswer answer = filter->AnswerFor(stack->MajorFunction, stack->MinorFunction);
    {
        std::lock_guard<std::mutex> lock(filter->mutex_);
        // The record keeps the stack location, IoStatus and IRQL exactly as they were on arrival.
        filter->requests_.push_back(PdoRequest{irp, stack->MajorFunction, stack->MinorFunction,
                                               *stack, irp->IoStatus, KeGetCurrentIrql()});
    }
    switch (answer.kind) {
    case FilterAnswer::kPass:
        // Skipping hands the current stack location to the lower device, so this filter sets up no
        // completion of its own.
        IoSkipCurrentIrpStackLocation(irp);
        return IofCallDriver(filter->lower_, irp);
    case FilterAnswer::kComplete:
        irp->IoStatus.Status = answer.status;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return answer.status;
    case FilterAnswer::kHold: {
        // The request is marked pending before it is queued, and STATUS_PENDING is returned.
        // PassHeld or CompleteHeld finishes it later.
        IoMarkIrpPending(irp);
        std::lock_guard<std::mutex> lock(filter->mutex_);
        filter->held_.push_back(irp);
        return STATUS_PENDING;
    }
    }
    // Reached only for a kind value outside the three handled cases.
    return STATUS_UNSUCCESSFUL;
}

}  // namespace kmodel
