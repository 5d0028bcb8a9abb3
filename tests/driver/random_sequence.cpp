/*
 * Drives the driver through random sequences of PnP, power and system-control requests and checks
 * each step against an abstract model of the rules it should follow. For each step, Episode first
 * simulates the request in DeviceModel, queuing the arrivals the PDO should see and the status the
 * dispatch routine should return. It then sends the real IRP through the kernel model. During that
 * send, the PDO's answer callback set up in Run takes those predictions in order and answers each
 * with the predicted completion or hold. After every step, Check compares the device extension,
 * IRP outcomes and PoStartNextPowerIrp calls with the model, and any difference becomes a mismatch
 * that ends the episode. Every random choice comes from a ChoiceSource, and RunRandomSequences
 * derives one seed per episode from a run seed until enough requests have been sent.
 */
#include "random_sequence.h"

#include "Kelvo_x64.h"
#include "kmodel/model.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using kmodel::PdoAnswer;

// Lowercase hex with no prefix, so STATUS_SUCCESS prints as 0; eight digits plus the terminator
// fit easily in the 16-byte buffer.
std::string Hex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(status));
    return text;
}

const char* PnpStateName(int state)
{
    // Indexed by the driver's PnP state value, so this order must match its enumeration from
    // NotStarted at 0; any value outside 0 to 6 prints as ?.
    static const char* const names[] = {"NotStarted", "Started",  "StopPending",    "Stopped",
                                        "RemovePending", "Removed", "SurpriseRemoved"};
    return state >= 0 && state <= 6 ? names[state] : "?";
}

// Covers every minor the episode sends or predicts; any other minor falls through to pnp-other.
const char* PnpMinorName(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_START_DEVICE: return "start";
    case IRP_MN_QUERY_REMOVE_DEVICE: return "query-remove";
    case IRP_MN_REMOVE_DEVICE: return "remove";
    case IRP_MN_CANCEL_REMOVE_DEVICE: return "cancel-remove";
    case IRP_MN_STOP_DEVICE: return "stop";
    case IRP_MN_QUERY_STOP_DEVICE: return "query-stop";
    case IRP_MN_CANCEL_STOP_DEVICE: return "cancel-stop";
    case IRP_MN_QUERY_DEVICE_RELATIONS: return "query-relations";
    case IRP_MN_QUERY_CAPABILITIES: return "query-capabilities";
    case IRP_MN_QUERY_PNP_DEVICE_STATE: return "query-pnp-state";
    case IRP_MN_SURPRISE_REMOVAL: return "surprise-removal";
    }
    return "pnp-other";
}

// DrawIrql only ever yields PASSIVE_LEVEL or DISPATCH_LEVEL, so every level other than PASSIVE is
// shown as DISPATCH.
const char* IrqlName(KIRQL irql) { return irql == PASSIVE_LEVEL ? "PASSIVE" : "DISPATCH"; }

// ---------------------------------------------------------------------------
// The abstract model: what the driver's rules say each request does.

enum class Kind { kPnp, kPower, kWmi };

// What happens when the lower drivers complete a request this driver passed
// on: nothing of this driver's (passed with its own location skipped), the
// system request's completion routine, or the power-up completion routine.
enum class Hook { kNone, kSystem, kDeviceSet };

// kPowerDownPrep serves a set to a lower-power state or a query for any other state, kPowerD0Prep
// serves a set D0 while already in D0, and kPowerUp runs after the lower drivers complete a
// power-up.
enum class Work { kNone, kPowerDownPrep, kPowerD0Prep, kPowerUp };

// One entry per request in the episode, found by id as its index in requests_. It holds both the
// inputs used to build the IRP and what the model predicts for it.
struct Request {
    int id = 0;
    Kind kind = Kind::kPnp;
    UCHAR minor = 0;
    bool system = false;  // power: Type SystemPowerState
    int state = 0;        // power: the system or device state
    bool fromTest = true; // false: built by the driver or the power manager
    int parent = -1;      // device request asked for by this system request
    PIRP irp = nullptr;
    Hook hook = Hook::kNone;
    NTSTATUS lowerStatus = STATUS_SUCCESS;
    bool finished = false;
    // The status the IRP is expected to complete with; Check compares it only for requests in
    // finishedInStep_ that the test built.
    NTSTATUS final = 0;
    // Counted by the model only; the check against the driver uses the kernel model's own count of
    // PoStartNextPowerIrp calls.
    int startNexts = 0;
    // Handed to the driver by pointer through the IRP's stack location. requests_ is a deque,
    // whose push_back keeps earlier elements in place, so the pointer stays valid for the whole
    // episode.
    DEVICE_CAPABILITIES caps{};
    // When false, the record's Size is 32, which PnpDispatch predicts the driver refuses without
    // sending it down.
    bool goodCaps = true;

    std::string Name() const
    {
        std::string name = "#" + std::to_string(id) + " ";
        switch (kind) {
        case Kind::kPnp: return name + PnpMinorName(minor);
        case Kind::kWmi: return name + "system-control";
        case Kind::kPower:
            if (minor == IRP_MN_WAIT_WAKE) return name + "wait-wake";
            if (minor == IRP_MN_POWER_SEQUENCE) return name + "power-sequence";
            name += minor == IRP_MN_SET_POWER ? "set " : "query ";
            // States are kept as enum values, which start at 1 for PowerSystemWorking and
            // PowerDeviceD0, so subtracting 1 prints S0 and D0 for them.
            name += system ? "S" + std::to_string(state - 1) : "D" + std::to_string(state - 1);
            return name + (fromTest ? "" : " (asked for)");
        }
        return name;
    }
    UCHAR Major() const
    {
        return kind == Kind::kPnp ? IRP_MJ_PNP : kind == Kind::kPower ? IRP_MJ_POWER
                                                                      : IRP_MJ_SYSTEM_CONTROL;
    }
};

// A request the PDO is predicted to receive, and the answer it gives.
struct Arrival {
    // Index into requests_. The answer callback looks the request up to compare power parameters
    // and to record the IRP it saw. Predictions are taken strictly front to back, so they must be
    // queued in the order the driver sends.
    int id;
    UCHAR major;
    UCHAR minor;
    PdoAnswer answer;
};

// The device as the rules describe it.
struct DeviceModel {
    // Compared directly against the extension's PnpState, so these values share the driver's
    // enumeration.
    int pnp = NotStarted;
    int previous = NotStarted;
    // Enum values: a smaller device value means more power, with D0 below D3.
    int device = PowerDeviceD3;
    int system = PowerSystemWorking;
    // The device state the driver is expected to have reported, checked through
    // ReportedDevicePowerState.
    int reported = PowerDeviceD3;
    // Starts at 1, the stall AddDevice leaves in place. A successful start lifts it to 0, queries
    // and surprise removal add one each, and successful cancels take one away.
    int stall = 1;
    // Either 0 or 1, so that a run of power-downs adds only one stall and a return to D0 lifts
    // only that one.
    int stalledForPower = 0;
    int counted = 0;         // requests inside the driver
    bool deviceCount = true; // the count the device holds until removal
    // The power requests the driver should hold in PendingSystemPowerIrp and
    // PendingDevicePowerIrp, or -1 for none; Check compares only whether each one is set.
    int pendingSystem = -1;  // request ids
    int pendingDevice = -1;
};

// One run of the driver from load to removal and unload. It owns the model state, the predictions
// for the step under way and the kernel-model objects, and Run is called once.
class Episode {
public:
    // Keeps a reference to choices, which must outlive the episode; RunEpisode builds and runs it
    // in a single expression.
    Episode(ChoiceSource& choices, std::string origin, const RandomRunOptions& options)
        : origin_(std::move(origin)), options_(options), choices_(choices) {}
    RandomRunResult Run();

private:
    // Random draws.
    uint64_t Draw(uint64_t n) { return choices_.Below(n); }
    // Draws a value in 0 to 99, so Chance(0) is never true and Chance(100) always is; each call
    // consumes exactly one choice, whatever the percent.
    bool Chance(int percent) { return static_cast<int>(Draw(100)) < percent; }
    // A stack whose PDO carries DO_POWER_PAGABLE gets and completes its
    // power requests at PASSIVE_LEVEL only.
    KIRQL DrawIrql()
    {
        // The draw is made even for a pageable stack, so the same number of choices is consumed
        // either way.
        KIRQL irql = Chance(50) ? PASSIVE_LEVEL : DISPATCH_LEVEL;
        return pageable_ ? PASSIVE_LEVEL : irql;
    }
    NTSTATUS DrawFailure()
    {
        static const NTSTATUS failures[] = {STATUS_UNSUCCESSFUL, STATUS_DEVICE_NOT_READY,
                                            STATUS_NOT_SUPPORTED};
        // One draw of 0 to 2 picks among the three failures with equal weight.
        return failures[Draw(3)];
    }
    NTSTATUS DrawStatus(int successPercent)
    {
        // Example: DrawStatus(80) succeeds on draws 0 to 79 and otherwise makes a second draw for
        // the failure code.
        return Chance(successPercent) ? STATUS_SUCCESS : DrawFailure();
    }

    // Returns a reference into the deque that stays valid when NewRequest appends more.
    // SystemCompletion and PnpDispatch rely on this while they create child requests.
    Request& R(int id) { return requests_[id]; }
    // The id is the new request's index. A fromTest of false marks requests built by the driver or
    // the power manager, whose IRPs Check does not inspect after completion.
    int NewRequest(Kind kind, UCHAR minor, bool system = false, int state = 0, bool fromTest = true)
    {
        Request r;
        r.id = static_cast<int>(requests_.size());
        r.kind = kind;
        r.minor = minor;
        r.system = system;
        r.state = state;
        r.fromTest = fromTest;
        requests_.push_back(r);
        return r.id;
    }
    // Each step sets note_ to a heading before the model runs, so the model's notes follow that
    // heading in the log line.
    void Note(const std::string& text) { note_ += "; " + text; }
    // Locked because the PDO's answer callback can report mismatches during a send on the remover
    // thread, as well as on the stepping thread.
    void Mismatch(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mismatchMutex_);
        mismatches_.push_back(text);
    }

    // The rules, simulated ahead of each step.
    void Finish(int id, NTSTATUS status);
    void StartNext(int id);
    void Arrive(int id, PdoAnswer answer);
    NTSTATUS PassDown(int id, KIRQL irql, Hook hook, int holdPercent);
    NTSTATUS ForwardAndWait(int id);
    void LowerCompleted(int id, NTSTATUS status, KIRQL irql);
    NTSTATUS PowerDispatch(int id, KIRQL irql);
    void SystemCompletion(int id, NTSTATUS status, KIRQL irql);
    void DevicePowerComplete(int systemId, UCHAR minor, NTSTATUS status);
    void DeviceSetCompletion(int id, NTSTATUS status, KIRQL irql);
    void RunWork(Work work, KIRQL irql);
    void DoWork(Work work);
    NTSTATUS PnpDispatch(int id);
    NTSTATUS WmiDispatch(int id);

    // The steps.
    bool PowerRequestAllowed(bool deviceOrSystem) const
    {
        // Set and query requests pass true. They are allowed only while no system or device
        // request still awaits its PoStartNextPowerIrp.
        return !deviceOrSystem || (systemBusy_ == -1 && deviceBusy_ == -1);
    }
    std::vector<UCHAR> LegalPnpMinors() const;
    PIRP BuildIrp(Request& r);
    void StepPnp(UCHAR minor);
    void StepPower();
    void StepWmi();
    void StepCompleteHeld();
    void StepRunWork();
    void StepRemove();
    void Step();
    void WaitForRemovalToWait();
    void JoinRemover();
    bool Check();
    void Drain();
    std::string Describe() const;

    std::string origin_;  // names the choices in a failure report
    RandomRunOptions options_;
    ChoiceSource& choices_;

    DeviceModel m_;
    std::deque<Request> requests_;
    std::vector<int> held_;  // in arrival order
    // At most one work item may be queued: RunWork reports a second one as a sequence error, and
    // Step weights StepRunWork only while this is set.
    Work work_ = Work::kNone;
    int systemBusy_ = -1;    // power requests without their PoStartNextPowerIrp yet
    int deviceBusy_ = -1;
    // The outstanding wait-wake request, so StepPower sends at most one at a time; Finish clears
    // it.
    int waitWake_ = -1;
    int pnpBelow_ = -1;      // a PnP request held by the PDO
    bool pageable_ = false;
    // Set from the moment the remove is sent until JoinRemover runs, and it blocks further PnP
    // steps; deleted_ ends Run's step loop.
    bool removing_ = false;
    bool deleted_ = false;
    int removeId_ = -1;

    // Predictions for the step under way.
    std::mutex arrivalsMutex_;
    // Filled by the model and emptied by the PDO callback, possibly on the remover thread, hence
    // arrivalsMutex_; anything still here at Check is a predicted request that never came.
    std::deque<Arrival> arrivals_;
    // Lets the remove be answered with success without a queued prediction, in whichever step it
    // finally reaches the PDO.
    bool expectRemoveBelow_ = false;
    // Set by the model when the driver's request for a device power IRP should be refused; the
    // step passes it to FailNextPowerRequest before its send.
    std::optional<NTSTATUS> failPowerRequest_;
    // Makes a pool allocation fail during the send, so the start cannot build its capabilities
    // query.
    bool failPool_ = false;
    // The requests the model finished during this step; Check inspects their real outcomes.
    std::vector<int> finishedInStep_;
    std::string note_;

    // The driver under test.
    PDRIVER_OBJECT driver_ = nullptr;
    std::unique_ptr<kmodel::BusPdo> pdo_;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_EXTENSION ext_ = nullptr;
    std::thread remover_;
    // Atomic because the remover thread stores the remove's status; it reads STATUS_PENDING until
    // then.
    std::atomic<NTSTATUS> removeReturned_{STATUS_PENDING};

    std::mutex mismatchMutex_;
    std::vector<std::string> mismatches_;
    std::vector<std::string> log_;
    uint64_t requestsSent_ = 0;
    uint64_t steps_ = 0;
    RandomRunStats stats_;
};

// Frees the request's busy slot, so StepPower may send set and query requests again.
void Episode::StartNext(int id)
{
    R(id).startNexts++;
    if (systemBusy_ == id) systemBusy_ = -1;
    if (deviceBusy_ == id) deviceBusy_ = -1;
}

// Marks the end of a request in the model and clears any slot it held.
void Episode::Finish(int id, NTSTATUS status)
{
    Request& r = R(id);
    r.finished = true;
    r.final = status;
    finishedInStep_.push_back(id);
    if (waitWake_ == id) waitWake_ = -1;
    if (pnpBelow_ == id) pnpBelow_ = -1;
    // A device request asked for by the driver reports its end to the
    // callback that holds the system request.
    if (r.parent != -1) DevicePowerComplete(r.parent, r.minor, status);
}

void Episode::Arrive(int id, PdoAnswer answer)
{
    std::lock_guard<std::mutex> lock(arrivalsMutex_);
    arrivals_.push_back(Arrival{id, R(id).Major(), R(id).minor, answer});
}

// Passes a request to the PDO; the PDO completes it at once or holds it.
// Returns what the PDO returns.
NTSTATUS Episode::PassDown(int id, KIRQL irql, Hook hook, int holdPercent)
{
    // The hook decides what LowerCompleted runs when the PDO completes the request, either now or
    // later in StepCompleteHeld.
    R(id).hook = hook;
    // A held request returns STATUS_PENDING and waits in held_. Otherwise the PDO completes it
    // during the send, and the completion path runs at once at the same IRQL.
    if (Chance(holdPercent)) {
        Arrive(id, PdoAnswer::Hold());
        held_.push_back(id);
        Note(R(id).Name() + " held below");
        return STATUS_PENDING;
    }
    NTSTATUS status = DrawStatus(80);
    Arrive(id, PdoAnswer::Complete(status));
    Note(R(id).Name() + " completed below " + Hex(status));
    LowerCompleted(id, status, irql);
    return status;
}

// A PnP request sent down and waited for; returns the lower status.
NTSTATUS Episode::ForwardAndWait(int id)
{
    // The caller finishes the request. Even with a racing or later completion the dispatch routine
    // waits, so the status returned here is what the model predicts in all three cases.
    NTSTATUS status = DrawStatus(85);
    if (Chance(options_.laterCompletionPercent)) {
        // Half of them at once, racing the dispatch routine on its way to
        // its wait; the others a moment later, once it waits.
        KIRQL irql = DrawIrql();
        bool racing = Chance(50);
        Arrive(id, racing ? PdoAnswer::CompleteRacing(status, irql)
                          : PdoAnswer::CompleteLater(status, irql));
        Note(R(id).Name() + " completed " + (racing ? "racing" : "later") + " below at " +
             IrqlName(irql) + " " + Hex(status));
    } else {
        Arrive(id, PdoAnswer::Complete(status));
        Note(R(id).Name() + " completed below " + Hex(status));
    }
    return status;
}

void Episode::LowerCompleted(int id, NTSTATUS status, KIRQL irql)
{
    // kNone simply ends the request with the lower status.
    switch (R(id).hook) {
    case Hook::kNone: Finish(id, status); break;
    case Hook::kSystem: SystemCompletion(id, status, irql); break;
    case Hook::kDeviceSet: DeviceSetCompletion(id, status, irql); break;
    }
}

NTSTATUS Episode::PowerDispatch(int id, KIRQL irql)
{
    Request& r = R(id);
    // After removal the request is failed without going down, so no arrival is predicted for it.
    if (m_.pnp == Removed) {
        StartNext(id);
        Finish(id, STATUS_NO_SUCH_DEVICE);
        return STATUS_NO_SUCH_DEVICE;
    }
    const int holdPercent = 20;
    // Before start, and for every minor other than set and query, the request goes down untouched.
    // Wait-wake is held 80 of 100 times, everything else 20.
    if (m_.pnp == NotStarted || (r.minor != IRP_MN_SET_POWER && r.minor != IRP_MN_QUERY_POWER)) {
        StartNext(id);
        return PassDown(id, irql, Hook::kNone, r.minor == IRP_MN_WAIT_WAKE ? 80 : holdPercent);
    }
    // A system request stays counted until its device request ends or it fails. The dispatch
    // returns STATUS_PENDING even when the PDO completes it at once.
    if (r.system) {
        m_.counted++;
        PassDown(id, irql, Hook::kSystem, holdPercent);
        return STATUS_PENDING;
    }
    const int current = m_.device;
    // Example: in D3, a query or set for D3 goes down at once, but a set D0 while already in D0
    // still takes the D0 preparation.
    if (r.state == current && (r.minor == IRP_MN_QUERY_POWER || r.state != PowerDeviceD0)) {
        StartNext(id);  // nothing to do: down with success
        return PassDown(id, irql, Hook::kNone, holdPercent);
    }
    m_.counted++;
    // Lower values mean more power, so a set D0 from D3 (1 below 4) is a power-up. The lower
    // drivers go first, and the work follows their completion.
    if (r.minor == IRP_MN_SET_POWER && r.state < current) {
        // Power-up: the lower drivers first.
        PassDown(id, irql, Hook::kDeviceSet, holdPercent);
        return STATUS_PENDING;
    }
    // The request stays counted and pending until its work runs: a set to lower power or a query
    // for another state takes the down preparation, and a set D0 in D0 takes the D0 preparation.
    m_.pendingDevice = id;
    RunWork(r.state == current ? Work::kPowerD0Prep : Work::kPowerDownPrep, irql);
    return STATUS_PENDING;
}

void Episode::SystemCompletion(int id, NTSTATUS status, KIRQL irql)
{
    Request& r = R(id);
    r.lowerStatus = status;
    // On lower success the driver records the system request as pending and asks for a device
    // request for it.
    if (NT_SUCCESS(status)) {
        m_.pendingSystem = id;
        // Five times in a hundred the power manager refuses that device request; failPowerRequest_
        // makes the kernel model do so during the step's send.
        if (Chance(5)) {
            status = Chance(50) ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
            failPowerRequest_ = status;
            Note("device request for " + r.Name() + " refused " + Hex(status));
        } else {
            // Working maps to D0 and every other system state to D3. The new request is dispatched
            // at once, at the IRQL of this completion.
            int device = NewRequest(Kind::kPower, r.minor, false,
                                    r.state == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3,
                                    false);
            R(device).parent = id;
            if (deviceBusy_ != -1) Mismatch("sequence error: two device requests at once");
            deviceBusy_ = device;
            PowerDispatch(device, irql);
            // The system request stays counted and pending until DevicePowerComplete ends it.
            return;
        }
    }
    // A system set is never failed by the driver itself: when its device
    // request could not be asked for it still completes with success.
    if (NT_SUCCESS(r.lowerStatus) && r.minor == IRP_MN_SET_POWER) status = STATUS_SUCCESS;
    // Example: a query whose device request was refused ends with the refusal status, while a set
    // ends with success; a lower failure ends with that failure in both cases.
    m_.pendingSystem = -1;
    StartNext(id);
    m_.counted--;
    Finish(id, status);
}

void Episode::DevicePowerComplete(int systemId, UCHAR minor, NTSTATUS status)
{
    Request& s = R(systemId);
    NTSTATUS final = status;
    // A set ends with success whatever the device request returned, and the model takes the new
    // system state; a query passes the device request's status on.
    if (minor == IRP_MN_SET_POWER) {
        final = STATUS_SUCCESS;
        m_.system = s.state;
    }
    m_.pendingSystem = -1;
    StartNext(systemId);
    m_.counted--;
    Finish(systemId, final);
}

void Episode::DeviceSetCompletion(int id, NTSTATUS status, KIRQL irql)
{
    // A failed power-up leaves the device state unchanged and ends with the lower status.
    if (!NT_SUCCESS(status)) {
        StartNext(id);
        m_.counted--;
        Finish(id, status);
        return;
    }
    // Kept so that DoWork can complete the request with it after the work runs.
    R(id).lowerStatus = status;
    m_.pendingDevice = id;
    RunWork(Work::kPowerUp, irql);
}

void Episode::RunWork(Work work, KIRQL irql)
{
    // Below DISPATCH_LEVEL the driver does the work inline. At DISPATCH_LEVEL it queues a work
    // item, which the model holds in work_ until StepRunWork.
    if (irql < DISPATCH_LEVEL) {
        DoWork(work);
    } else {
        if (work_ != Work::kNone) Mismatch("sequence error: the work item queued twice");
        work_ = work;
    }
}

void Episode::DoWork(Work work)
{
    // Takes the request saved in pendingDevice and clears it, which Check compares against
    // PendingDevicePowerIrp.
    int id = m_.pendingDevice;
    m_.pendingDevice = -1;
    Request& r = R(id);
    switch (work) {
    case Work::kPowerDownPrep:
        // The queues are stalled once for power however many downs come in a row. Only a set
        // changes the device and reported state before the request goes down.
        if (m_.stalledForPower == 0) {
            m_.stalledForPower = 1;
            m_.stall++;
        }
        if (r.minor == IRP_MN_SET_POWER) {
            m_.device = r.state;
            m_.reported = r.state;
        }
        StartNext(id);
        m_.counted--;
        // Passed down with no hook, so its lower completion simply finishes it.
        PassDown(id, PASSIVE_LEVEL, Hook::kNone, 20);
        break;
    case Work::kPowerD0Prep:
        // Lifts the power stall, if there is one, then passes the set D0 down.
        if (m_.stalledForPower == 1) {
            m_.stalledForPower = 0;
            m_.stall--;
        }
        StartNext(id);
        m_.counted--;
        PassDown(id, PASSIVE_LEVEL, Hook::kNone, 20);
        break;
    case Work::kPowerUp:
        // The lower drivers have already succeeded: the device takes the new state, the power
        // stall is lifted, and the request ends with the saved lower status.
        m_.device = r.state;
        m_.reported = r.state;
        if (m_.stalledForPower == 1) {
            m_.stalledForPower = 0;
            m_.stall--;
        }
        StartNext(id);
        m_.counted--;
        Finish(id, r.lowerStatus);
        break;
    case Work::kNone: break;
    }
}

NTSTATUS Episode::PnpDispatch(int id)
{
    Request& r = R(id);
    NTSTATUS status;
    // After removal, PnP requests are failed without going down.
    if (m_.pnp == Removed) {
        Finish(id, STATUS_NO_SUCH_DEVICE);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Held 15 of 100 times. A held PnP request blocks further PnP steps until StepCompleteHeld
    // completes it.
    auto passDown = [&] {
        NTSTATUS lower = PassDown(id, PASSIVE_LEVEL, Hook::kNone, 15);
        if (lower == STATUS_PENDING) pnpBelow_ = id;
        return lower;
    };
    switch (r.minor) {
    case IRP_MN_START_DEVICE:
        // Start waits for the lower drivers; once they succeed, the device is in D0 even if the
        // start then fails.
        status = ForwardAndWait(id);
        if (NT_SUCCESS(status)) {
            m_.device = PowerDeviceD0;
            m_.reported = PowerDeviceD0;
            // The capabilities query the driver builds can fail to be allocated, which fails the
            // start with STATUS_INSUFFICIENT_RESOURCES.
            if (Chance(5)) {
                failPool_ = true;
                status = STATUS_INSUFFICIENT_RESOURCES;
                Note("capabilities query not built");
            } else {
                int caps = NewRequest(Kind::kPnp, IRP_MN_QUERY_CAPABILITIES, false, 0, false);
                status = ForwardAndWait(caps);
                // Marked finished directly rather than through Finish, so Check never looks for
                // the IRP the driver built and freed.
                R(caps).finished = true;
            }
            if (NT_SUCCESS(status)) {
                m_.pnp = Started;
                // Lifts the stall of 1 that AddDevice left, so a first start takes StallCount from
                // 1 to 0.
                m_.stall--;
                status = STATUS_SUCCESS;
            }
        }
        Finish(id, status);
        return status;
    case IRP_MN_QUERY_STOP_DEVICE:
        // Queries stall the queues and save the state that a successful cancel returns to.
        m_.stall++;
        m_.previous = m_.pnp;
        m_.pnp = StopPending;
        return passDown();
    case IRP_MN_QUERY_REMOVE_DEVICE:
        m_.stall++;
        m_.previous = m_.pnp;
        m_.pnp = RemovePending;
        return passDown();
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
        // Example: a cancel-stop in Started passes down with nothing undone; in StopPending it
        // waits for the lower drivers and, on success, returns to the saved state with one stall
        // lifted.
        int pending = r.minor == IRP_MN_CANCEL_STOP_DEVICE ? StopPending : RemovePending;
        // Without its query: nothing to undo, down with success.
        if (m_.pnp != pending) return passDown();
        status = ForwardAndWait(id);
        if (NT_SUCCESS(status)) {
            m_.pnp = m_.previous;
            m_.stall--;
        }
        Finish(id, status);
        return status;
    }
    case IRP_MN_STOP_DEVICE:
        // Stop keeps the stall its query added.
        m_.pnp = Stopped;
        return passDown();
    case IRP_MN_SURPRISE_REMOVAL:
        // Surprise removal adds a stall of its own, whatever state it arrives in.
        m_.stall++;
        m_.pnp = SurpriseRemoved;
        return passDown();
    case IRP_MN_QUERY_CAPABILITIES:
        // A record this driver cannot fill is refused without going down.
        status = r.goodCaps ? ForwardAndWait(id) : STATUS_UNSUCCESSFUL;
        Finish(id, status);
        return status;
    default:
        return passDown();
    }
}

NTSTATUS Episode::WmiDispatch(int id)
{
    // After removal, system-control requests fail with STATUS_DELETE_PENDING rather than the PnP
    // and power requests' STATUS_NO_SUCH_DEVICE.
    if (m_.pnp == Removed) {
        Finish(id, STATUS_DELETE_PENDING);
        return STATUS_DELETE_PENDING;
    }
    return PassDown(id, PASSIVE_LEVEL, Hook::kNone, 15);
}

// ---------------------------------------------------------------------------
// Steps against the driver.

std::vector<UCHAR> Episode::LegalPnpMinors() const
{
    // What the PnP manager sends in each state. Cancels also come without
    // their query (the PnP manager cancels a query across the whole tree).
    std::vector<UCHAR> minors = {IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_DEVICE_RELATIONS,
                                 IRP_MN_QUERY_PNP_DEVICE_STATE};
    auto add = [&](std::initializer_list<UCHAR> more) { minors.insert(minors.end(), more); };
    // Repeated entries weight the draw; in NotStarted, for example, 4 of the 11 entries are a
    // start.
    switch (m_.pnp) {
    case NotStarted:
        add({IRP_MN_START_DEVICE, IRP_MN_START_DEVICE, IRP_MN_START_DEVICE, IRP_MN_START_DEVICE,
             IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_SURPRISE_REMOVAL,
             IRP_MN_REMOVE_DEVICE});
        break;
    case Started:
        add({IRP_MN_QUERY_STOP_DEVICE, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE,
             IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE,
             IRP_MN_SURPRISE_REMOVAL});
        break;
    case StopPending:
        add({IRP_MN_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE,
             IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_SURPRISE_REMOVAL});
        break;
    case Stopped:
        add({IRP_MN_START_DEVICE, IRP_MN_START_DEVICE, IRP_MN_START_DEVICE,
             IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_SURPRISE_REMOVAL});
        break;
    case RemovePending:
        add({IRP_MN_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE,
             IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_SURPRISE_REMOVAL});
        break;
    case SurpriseRemoved:
        add({IRP_MN_REMOVE_DEVICE});
        break;
    }
    return minors;
}

PIRP Episode::BuildIrp(Request& r)
{
    // Sized for the FDO's stack, with the first location filled with the power type and state, or
    // with the capabilities record.
    PIRP irp = kmodel::NewIrp(fdo_->StackSize, r.Major(), r.minor);
    PIO_STACK_LOCATION first = kmodel::FirstLocation(irp);
    if (r.kind == Kind::kPower) {
        first->Parameters.Power.Type = r.system ? SystemPowerState : DevicePowerState;
        if (r.system) {
            first->Parameters.Power.State.SystemState = static_cast<SYSTEM_POWER_STATE>(r.state);
        } else {
            first->Parameters.Power.State.DeviceState = static_cast<DEVICE_POWER_STATE>(r.state);
        }
    }
    if (r.kind == Kind::kPnp && r.minor == IRP_MN_QUERY_CAPABILITIES) {
        // A short record has Size 32, which PnpDispatch predicts the driver refuses.
        r.caps.Size = r.goodCaps ? sizeof(DEVICE_CAPABILITIES) : 32;
        r.caps.Version = 1;
        first->Parameters.DeviceCapabilities.Capabilities = &r.caps;
    }
    r.irp = irp;
    return irp;
}

void Episode::StepPnp(UCHAR minor)
{
    // Remove may have to wait on its own thread, so it goes to StepRemove.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        StepRemove();
        return;
    }
    int id = NewRequest(Kind::kPnp, minor);
    Request& r = R(id);
    // One capabilities query in ten carries a short record.
    if (minor == IRP_MN_QUERY_CAPABILITIES) r.goodCaps = !Chance(10);
    PIRP irp = BuildIrp(r);
    note_ = r.Name() + (r.goodCaps ? "" : " (short record)") + " in " + PnpStateName(m_.pnp);
    // The model runs before the send so that the PDO callback finds its predictions already queued
    // when the driver passes the IRP down.
    NTSTATUS expected = PnpDispatch(id);
    log_.push_back(note_);
    // Arms the allocation failure that the model predicted for this send.
    if (failPool_) kmodel::FailPoolAllocations(1);
    NTSTATUS returned = kmodel::SendIrp(fdo_, irp);
    if (returned != expected) {
        Mismatch(r.Name() + " returned " + Hex(returned) + ", expected " + Hex(expected));
    }
}

void Episode::StepPower()
{
    KIRQL irql = DrawIrql();
    int id;
    // While a set or query is outstanding, and 8 of 100 times otherwise, the request is a
    // wait-wake or a power-sequence. A wait-wake is chosen half the time, and only when none is
    // outstanding.
    bool typed = PowerRequestAllowed(true);
    if (!typed || Chance(8)) {
        UCHAR minor = waitWake_ == -1 && Chance(50) ? IRP_MN_WAIT_WAKE : IRP_MN_POWER_SEQUENCE;
        id = NewRequest(Kind::kPower, minor);
    } else if (Chance(45)) {
        // Working 40 of 100 times; otherwise one of the five states from PowerSystemSleeping1 on.
        int state = Chance(40) ? PowerSystemWorking : PowerSystemSleeping1 + static_cast<int>(Draw(5));
        id = NewRequest(Kind::kPower, Chance(50) ? IRP_MN_SET_POWER : IRP_MN_QUERY_POWER, true,
                        state);
        systemBusy_ = id;
    } else {
        // Weighted 3, 1, 1 and 3 across D0, D1, D2 and D3.
        static const int states[] = {PowerDeviceD0, PowerDeviceD0, PowerDeviceD0, PowerDeviceD1,
                                     PowerDeviceD2, PowerDeviceD3, PowerDeviceD3, PowerDeviceD3};
        id = NewRequest(Kind::kPower, Chance(60) ? IRP_MN_SET_POWER : IRP_MN_QUERY_POWER, false,
                        states[Draw(8)]);
        deviceBusy_ = id;
    }
    Request& r = R(id);
    if (r.minor == IRP_MN_WAIT_WAKE) waitWake_ = id;
    PIRP irp = BuildIrp(r);
    note_ = r.Name() + " at " + IrqlName(irql) + " in " + PnpStateName(m_.pnp) + ", D" +
            std::to_string(m_.device - 1);
    NTSTATUS expected = PowerDispatch(id, irql);
    log_.push_back(note_);
    if (failPowerRequest_) kmodel::FailNextPowerRequest(*failPowerRequest_);
    NTSTATUS returned;
    {
        kmodel::ScopedIrql raised(irql);
        returned = kmodel::SendIrp(fdo_, irp);
    }
    if (returned != expected) {
        Mismatch(r.Name() + " returned " + Hex(returned) + ", expected " + Hex(expected));
    }
}

void Episode::StepWmi()
{
    int id = NewRequest(Kind::kWmi, IRP_MN_QUERY_ALL_DATA);
    PIRP irp = BuildIrp(R(id));
    note_ = R(id).Name() + " in " + PnpStateName(m_.pnp);
    NTSTATUS expected = WmiDispatch(id);
    log_.push_back(note_);
    NTSTATUS returned = kmodel::SendIrp(fdo_, irp);
    if (returned != expected) {
        Mismatch(R(id).Name() + " returned " + Hex(returned) + ", expected " + Hex(expected));
    }
}

void Episode::StepCompleteHeld()
{
    // held_ must not be empty, which holds for every caller. The index is always drawn first, so
    // the preference for a held PnP request only overrides it.
    size_t index = Draw(held_.size());
    // While a PnP request is held the next step of the sequence waits for it.
    if (pnpBelow_ != -1 && Chance(50)) {
        for (size_t i = 0; i < held_.size(); i++) {
            if (held_[i] == pnpBelow_) index = i;
        }
    }
    int id = held_[index];
    held_.erase(held_.begin() + static_cast<long>(index));
    KIRQL irql = DrawIrql();
    NTSTATUS status = DrawStatus(75);
    stats_.heldCompleted++;
    note_ = "PDO completes " + R(id).Name() + " at " + IrqlName(irql) + " with " + Hex(status);
    // The model takes the completion first, so anything it predicts, such as the device request a
    // system completion asks for, is queued before the real completion runs.
    LowerCompleted(id, status, irql);
    log_.push_back(note_);
    if (failPowerRequest_) kmodel::FailNextPowerRequest(*failPowerRequest_);
    PIRP irp = R(id).irp;
    // The IRP of a driver-built request is known only once the PDO callback has recorded it.
    if (irp == nullptr) {
        Mismatch(R(id).Name() + " was never seen at the PDO");
        return;
    }
    kmodel::ScopedIrql raised(irql);
    if (!pdo_->CompleteHeldIrp(irp, status)) Mismatch(R(id).Name() + " is not held by the PDO");
}

void Episode::StepRunWork()
{
    // The model's work runs first, so whatever it passes down is predicted before the real work
    // item sends it; the kernel model must then find exactly one queued item.
    Work work = work_;
    work_ = Work::kNone;
    stats_.workItemsRun++;
    note_ = "work item runs";
    DoWork(work);
    log_.push_back(note_);
    if (kmodel::RunQueuedWorkItems() != 1) Mismatch("the work item was not queued");
}

void Episode::StepRemove()
{
    removeId_ = NewRequest(Kind::kPnp, IRP_MN_REMOVE_DEVICE);
    PIRP irp = BuildIrp(R(removeId_));
    note_ = R(removeId_).Name() + " in " + PnpStateName(m_.pnp) + " with " +
            std::to_string(m_.counted) + " request(s) inside";
    // The model drops the device's own count at once; any requests still inside keep the removal
    // waiting.
    m_.pnp = Removed;
    m_.deviceCount = false;
    removing_ = true;
    {
        std::lock_guard<std::mutex> lock(arrivalsMutex_);
        expectRemoveBelow_ = true;
    }
    log_.push_back(note_);
    // With nothing inside, the remove completes within the send, and the episode ends here.
    if (m_.counted == 0) {
        removeReturned_ = kmodel::SendIrp(fdo_, irp);
        JoinRemover();
        return;
    }
    // Removal waits for the requests inside the driver: on a thread of its own.
    stats_.removalsWaiting++;
    // The driver's remove waits for the outstanding count to fall, so it runs on its own thread
    // while later steps complete the counted requests.
    remover_ = std::thread([this, irp] { removeReturned_ = kmodel::SendIrp(fdo_, irp); });
    WaitForRemovalToWait();
}

void Episode::WaitForRemovalToWait()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Atomic loads because the remover thread writes these fields; PnpState is read as a LONG so
    // that it can be loaded atomically.
    const LONG* state = reinterpret_cast<const LONG*>(&ext_->PnpState);
    // Waits until the removal has dropped the device's count, leaving exactly the model's counted
    // requests, and marked the device Removed, so the next step starts from a stable state.
    while (__atomic_load_n(&ext_->OutstandingIo, __ATOMIC_SEQ_CST) != m_.counted ||
           __atomic_load_n(state, __ATOMIC_SEQ_CST) != Removed) {
        if (std::chrono::steady_clock::now() > deadline) {
            Mismatch("removal did not give up its counts: OutstandingIo " +
                     std::to_string(__atomic_load_n(&ext_->OutstandingIo, __ATOMIC_SEQ_CST)) +
                     ", expected " + std::to_string(m_.counted));
            return;
        }
        std::this_thread::yield();
    }
}

// Called once the model says no counted request is left: removal finishes.
void Episode::JoinRemover()
{
    // The remover thread returns once the last counted request has ended; a synchronous remove
    // leaves no thread to join.
    if (remover_.joinable()) remover_.join();
    removing_ = false;
    deleted_ = true;
    // Finished here, so the step that ends removal lists the remove in finishedInStep_ and Check
    // verifies its completion.
    Finish(removeId_, STATUS_SUCCESS);
    if (removeReturned_ != STATUS_SUCCESS) {
        Mismatch("remove returned " + Hex(removeReturned_) + ", expected 0");
    }
    if (!kmodel::IsDeleted(fdo_)) Mismatch("the FDO is still there after removal");
}

void Episode::Step()
{
    steps_++;
    // Per-step predictions are cleared so nothing from the previous step leaks into this step's
    // checks.
    note_.clear();
    finishedInStep_.clear();
    failPowerRequest_.reset();
    failPool_ = false;

    // After requestsPerEpisode requests the episode winds down to removal. Once removal is under
    // way, only held completions and queued work remain to choose.
    const bool ending = requestsSent_ >= options_.requestsPerEpisode;
    const bool canPnp = !removing_ && pnpBelow_ == -1;
    if (ending && !removing_) {
        // Wind down: let a held PnP request finish, then remove the device.
        if (pnpBelow_ != -1) {
            StepCompleteHeld();
        } else if (m_.pnp == NotStarted || m_.pnp == RemovePending || m_.pnp == SurpriseRemoved) {
            requestsSent_++;
            StepRemove();
        } else {
            requestsSent_++;
            StepPnp(IRP_MN_SURPRISE_REMOVAL);
        }
    } else {
        // Example: not ending, no PnP held, two requests held and no work gives 25, 40, 8, 25, 0,
        // a total of 98. A pick of 70 passes PnP (25) and power (40) and lands on system control
        // with 5 left.
        int weights[5] = {
            canPnp ? 25 : 0,                                  // PnP
            ending ? 0 : 40,                                  // power
            ending ? 0 : 8,                                   // system control
            held_.empty() ? 0 : 15 + 5 * static_cast<int>(held_.size()),
            work_ == Work::kNone ? 0 : 15,
        };
        int total = 0;
        for (int w : weights) total += w;
        // Only possible during removal, when counted requests remain but nothing held or queued
        // can complete them.
        if (total == 0) {
            Mismatch("nothing left to do while " + std::to_string(m_.counted) +
                     " request(s) are inside the driver");
            return;
        }
        int pick = static_cast<int>(Draw(static_cast<uint64_t>(total)));
        int action = 0;
        while (pick >= weights[action]) pick -= weights[action++];
        switch (action) {
        case 0: {
            std::vector<UCHAR> minors = LegalPnpMinors();
            UCHAR minor = minors[Draw(minors.size())];
            // Removal ends the episode: rarer, so that most episodes run long.
            if ((minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL) && Chance(60)) {
                minor = IRP_MN_QUERY_PNP_DEVICE_STATE;
            }
            requestsSent_++;
            StepPnp(minor);
            break;
        }
        case 1: requestsSent_++; StepPower(); break;
        case 2: requestsSent_++; StepWmi(); break;
        case 3: StepCompleteHeld(); break;
        case 4: StepRunWork(); break;
        }
    }
    // The step that ended the last counted request lets the remover thread return, so join it now.
    if (removing_ && m_.counted == 0 && remover_.joinable()) JoinRemover();
}

bool Episode::Check()
{
    {
        std::lock_guard<std::mutex> lock(arrivalsMutex_);
        // Every prediction should have been consumed during the step's send; leftovers are
        // reported and dropped.
        for (const Arrival& a : arrivals_) {
            Mismatch(R(a.id).Name() + " never reached the PDO");
        }
        arrivals_.clear();
    }
    if (!deleted_) {
        auto expect = [&](const char* field, long actual, long expected) {
            if (actual != expected) {
                Mismatch(std::string(field) + " is " + std::to_string(actual) + ", expected " +
                         std::to_string(expected));
            }
        };
        expect("PnpState", ext_->PnpState, m_.pnp);
        expect("PreviousPnpState", ext_->PreviousPnpState, m_.previous);
        expect("DevPowerState", ext_->DevPowerState, m_.device);
        expect("SysPowerState", ext_->SysPowerState, m_.system);
        expect("reported device power state", kmodel::ReportedDevicePowerState(fdo_), m_.reported);
        expect("StallCount", ext_->Queue.StallCount, m_.stall);
        expect("QueuesStalledForPower", ext_->QueuesStalledForPower, m_.stalledForPower);
        // Example: two counted requests before removal expect an OutstandingIo of 3, and the same
        // two after removal expect 2.
        expect("OutstandingIo", __atomic_load_n(&ext_->OutstandingIo, __ATOMIC_SEQ_CST),
               m_.counted + (m_.deviceCount ? 1 : 0));
        expect("PendingSystemPowerIrp set", ext_->PendingSystemPowerIrp != nullptr,
               m_.pendingSystem != -1);
        expect("PendingDevicePowerIrp set", ext_->PendingDevicePowerIrp != nullptr,
               m_.pendingDevice != -1);
    }
    for (int id : finishedInStep_) {
        const Request& r = R(id);
        // Power requests the test built must also see exactly one PoStartNextPowerIrp each.
        if (!r.fromTest) continue;  // freed by the I/O manager on completion
        kmodel::IrpOutcome outcome = kmodel::OutcomeOf(r.irp);
        // A request that a completion routine took back and completed again
        // counts two completions; the model itself reports a real double one.
        if (!outcome.completed) {
            Mismatch(r.Name() + " not completed");
        } else if (outcome.status != r.final) {
            Mismatch(r.Name() + " completed with " + Hex(outcome.status) + ", expected " +
                     Hex(r.final));
        }
        if (r.kind == Kind::kPower && kmodel::StartNextPowerCalls(r.irp) != 1) {
            Mismatch(r.Name() + " got " + std::to_string(kmodel::StartNextPowerCalls(r.irp)) +
                     " PoStartNextPowerIrp calls");
        }
    }
    // Requests the PDO still holds must not have been completed by the driver.
    for (int id : held_) {
        const Request& r = R(id);
        if (r.fromTest && kmodel::OutcomeOf(r.irp).completed) {
            Mismatch(r.Name() + " completed while the PDO holds it");
        }
    }
    std::lock_guard<std::mutex> lock(mismatchMutex_);
    return mismatches_.empty();
}

// After a mismatch: lets everything still under way finish so that the
// model can be reset.
void Episode::Drain()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // Repeats until a pass makes no progress, since later completions, queued work and held
        // IRPs can each set off more of the others.
        kmodel::BusPdo::WaitForLaterCompletions();
        bool progress = kmodel::RunQueuedWorkItems() > 0;
        while (pdo_->HeldCount() > 0) {
            pdo_->CompleteHeld(STATUS_SUCCESS);
            progress = true;
        }
        if (!progress || std::chrono::steady_clock::now() > deadline) break;
    }
    // Joined last, once the counted requests the remove waits for have had every chance to end.
    if (remover_.joinable()) remover_.join();
}

std::string Episode::Describe() const
{
    std::ostringstream text;
    // origin_ names the choice source, so the failing episode can be run again on its own.
    text << origin_ << (pageable_ ? " (power-pageable stack)" : "")
         << ", failed at step " << steps_ << ":\n";
    for (const std::string& m : mismatches_) text << "  " << m << "\n";
    text << "steps:\n";
    for (size_t i = 0; i < log_.size(); i++) text << "  " << (i + 1) << ". " << log_[i] << "\n";
    return text.str();
}

RandomRunResult Episode::Run()
{
    RandomRunResult result;
    // Each episode starts from a fresh kernel model; the previous violation handler is restored at
    // the end.
    kmodel::Reset();
    kmodel::ViolationHandler previous = kmodel::SetViolationHandler(
        [this](const kmodel::Violation& v) { Mismatch("rule " + v.rule + " broken: " + v.message); });

    NTSTATUS status = kmodel::LoadDriver(
        DriverEntry, u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelvo_x64",
        &driver_);
    // Drawn after loading, and it is the first draw Run makes.
    pageable_ = Chance(20);
    pdo_ = std::make_unique<kmodel::BusPdo>(pageable_ ? DO_POWER_PAGABLE : 0);
    if (status == STATUS_SUCCESS) status = kmodel::CallAddDevice(driver_, pdo_->device());
    if (status != STATUS_SUCCESS) {
        Mismatch("the device could not be added: " + Hex(status));
    } else {
        // The FDO is taken as the driver's first live device after AddDevice.
        fdo_ = kmodel::LiveDevicesOf(driver_).at(0);
        ext_ = static_cast<PDEVICE_EXTENSION>(fdo_->DeviceExtension);
        pdo_->ChooseAnswers([this](const kmodel::PdoRequest& arrived) -> std::optional<PdoAnswer> {
            std::lock_guard<std::mutex> lock(arrivalsMutex_);
            // The remove is answered before the queue is consulted, whichever thread sends it.
            if (expectRemoveBelow_ && arrived.major == IRP_MJ_PNP &&
                arrived.minor == IRP_MN_REMOVE_DEVICE) {
                expectRemoveBelow_ = false;
                return PdoAnswer::Complete(STATUS_SUCCESS);
            }
            if (arrivals_.empty()) {
                Mismatch("unexpected request at the PDO: major " + Hex(arrived.major) +
                         " minor " + Hex(arrived.minor));
                return PdoAnswer::Complete(STATUS_SUCCESS);
            }
            Arrival a = arrivals_.front();
            arrivals_.pop_front();
            Request& r = R(a.id);
            bool same = a.major == arrived.major && a.minor == arrived.minor;
            // For set and query power requests the type and state must match too, so a device
            // request for the wrong state is caught.
            if (same && r.kind == Kind::kPower &&
                (r.minor == IRP_MN_SET_POWER || r.minor == IRP_MN_QUERY_POWER)) {
                const auto& power = arrived.location.Parameters.Power;
                same = (power.Type == SystemPowerState) == r.system &&
                       (r.system ? static_cast<int>(power.State.SystemState)
                                 : static_cast<int>(power.State.DeviceState)) == r.state;
            }
            if (!same) {
                Mismatch("the PDO received major " + Hex(arrived.major) + " minor " +
                         Hex(arrived.minor) + " where " + r.Name() + " was expected");
            }
            // Records the IRP the PDO saw. For requests the driver built, this is the only place
            // the test learns the IRP that StepCompleteHeld later completes.
            r.irp = arrived.irp;
            return a.answer;
        });

        // Stops at the first step whose Check finds a mismatch, or once removal has finished.
        while (!deleted_) {
            Step();
            if (!Check()) break;
        }
        if (deleted_ && mismatches_.empty()) {
            // The PDO lets go of what it still holds (nothing of it is counted).
            while (!held_.empty()) {
                // Each completion is checked on its own, so finishedInStep_ is cleared as Step
                // would clear it.
                finishedInStep_.clear();
                StepCompleteHeld();
                if (!Check()) break;
            }
        }
        if (!mismatches_.empty()) Drain();
        pdo_->ChooseAnswers(nullptr);
    }
    // Unloading and the leftover check run only after a clean episode; after a mismatch the model
    // is simply reset.
    if (driver_ != nullptr && mismatches_.empty()) kmodel::UnloadDriver(driver_);
    if (mismatches_.empty()) kmodel::CheckClean();
    kmodel::Reset();
    pdo_.reset();
    kmodel::SetViolationHandler(previous);

    result.episodes = 1;
    result.requests = requestsSent_;
    result.steps = steps_;
    result.stats = stats_;
    result.ok = mismatches_.empty();
    if (!result.ok) result.failure = Describe();
    return result;
}

}  // namespace

// Gives each episode index its own seed from one run seed, so the episode seed named in a failure
// report can be rerun through RunRandomEpisode.
uint64_t EpisodeSeed(uint64_t runSeed, uint64_t index)
{
    // splitmix64 of the run seed and the index.
    uint64_t z = runSeed + (index + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// n must be at least 1, as it is for every draw the episode makes.
uint64_t SeededChoices::Below(uint64_t n) { return rng_() % n; }

uint64_t ByteChoices::Below(uint64_t n)
{
    // One byte for the common small choices, more only when n needs them;
    // once the bytes are used up every choice is 0.
    uint64_t value = 0;
    // Example: for n = 3 one byte is read, as range goes from 1 to 256; for n = 1000, bytes b0 and
    // b1 give (b0 * 256 + b1) % 1000; n = 1 reads nothing and returns 0.
    for (uint64_t range = 1; range < n && at_ < size_; range <<= 8) value = (value << 8) | data_[at_++];
    return value % n;
}

RandomRunResult RunEpisode(ChoiceSource& choices, const std::string& origin,
                           const RandomRunOptions& options)
{
    // The episode is built and run in one expression, so choices only has to outlive this call.
    return Episode(choices, origin, options).Run();
}

RandomRunResult RunRandomEpisode(uint64_t episodeSeed, const RandomRunOptions& options)
{
    SeededChoices choices(episodeSeed);
    return RunEpisode(choices, "episode seed " + std::to_string(episodeSeed), options);
}

RandomRunResult RunRandomSequences(uint64_t runSeed, uint64_t requests,
                                   const RandomRunOptions& options)
{
    RandomRunResult total;
    // Episodes run until their sent requests reach the target, so the last one can overshoot it.
    // The first failing episode stops the run, and its report gains the run seed and index.
    for (uint64_t i = 0; total.requests < requests; i++) {
        uint64_t seed = EpisodeSeed(runSeed, i);
        RandomRunResult one = RunRandomEpisode(seed, options);
        total.requests += one.requests;
        total.steps += one.steps;
        total.stats.removalsWaiting += one.stats.removalsWaiting;
        total.stats.workItemsRun += one.stats.workItemsRun;
        total.stats.heldCompleted += one.stats.heldCompleted;
        total.episodes++;
        if (!one.ok) {
            total.ok = false;
            total.failure = "run seed " + std::to_string(runSeed) + ", episode " +
                            std::to_string(i) + ": " + one.failure;
            break;
        }
    }
    return total;
}
