// _tervalon_testing: the platform's test facility for Python tests. Never installed.
//
// Data objects passed in come from tervalon._tervalon: this module registers no class of
// its own, so accepting them proves that both extensions share one type registry.

#include "base/PropertiesConversion.h"

#include "platform/bindings/Errors.h"
#include "platform/core/LargeBuffers.h"
#include "platform/core/Log.h"
#include "platform/core/PropertiesIO.h"
#include "platform/data/Algorithm.h"
#include "platform/data/Data.h"
#include "platform/data/DataComponent.h"
#include "platform/data/DataList.h"
#include "platform/ml/Engine.h"
#include "platform/testing/TestFlowMethods.h"
#include "platform/testing/Testing.h"

#include <opencv2/core/utility.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace Tervalon;

namespace {

/// A real algorithm for tests: outputs `repeat` copies of each input, in input order.
/// A negative repeat fails with InvalidInput and a logged reason.
class EchoAlgorithm : public Algorithm {
public:
    // The base class's input count is the number of inputs; the shared pointers keep them alive as
    // long as the algorithm.
    explicit EchoAlgorithm(std::vector<std::shared_ptr<Data>> inputs)
        : Algorithm(int(inputs.size())), m_inputs(std::move(inputs)) {}

    void configure(const Properties* properties) override {
        // A null Properties leaves the repeat count as it is.
        if (properties) properties->param("repeat", m_repeat);
    }
    void configuration(Properties* properties) const override { properties->setParam("repeat", m_repeat); }
    void configureDefaults() override { m_repeat = 1; }

protected:
    // The outer loop repeats the whole input list: repeat 2 with inputs A, B outputs A, B, A, B;
    // repeat 0 succeeds with no output.
    int run() override {
        if (m_repeat < 0) {
            Log::error("repeat must not be negative");
            return InvalidInput;
        }
        for (int r = 0; r < m_repeat; ++r)
            for (const auto& input : m_inputs) m_output.add(input->cloneData());
        return Success;
    }

private:
    std::vector<std::shared_ptr<Data>> m_inputs;
    int m_repeat = 1;
};

/// A component holding one text, identified by it.
class LabelComponent : public DataComponent<LabelComponent> {
public:
    explicit LabelComponent(std::string text = "") : text(std::move(text)) {}
    // The id is the same text for every label, whatever it holds; equality compares only the text.
    std::string id() const override { return "LabelComponent"; }
    bool operator==(const LabelComponent& other) const { return text == other.text; }
    std::string text;
};

// A None entry raises TypeError naming its index before any script is queued.
void scriptNextRun(int status, const std::vector<std::shared_ptr<Data>>& outputs) {
    // Copies are taken now, so later changes of the Python objects do not reach the run.
    auto copies = std::make_shared<std::vector<std::unique_ptr<Data>>>();
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (!outputs[i]) throw py::type_error("outputs[" + std::to_string(i) + "] is None");
        copies->push_back(outputs[i]->cloneData());
    }
    // The copies sit behind a shared pointer so the lambda can hold its move-only contents. The
    // callback moves them into the run's outputs and empties the vector, so only its first call
    // adds anything.
    Testing::scriptNextRun(status, [copies](OwningDataList& list) {
        for (auto& copy : *copies) list.add(std::move(copy));
        copies->clear();
    });
}

py::list runs() {
    py::list result;
    for (const Testing::RunRecord& run : Testing::runs()) {
        py::dict record;
        record["algorithm"] = run.algorithm;
        record["name"] = run.shortName();
        // The configuration goes out twice: as a nested dict and as its XML text.
        record["configuration"] = BaseBindings::propertiesToDict(run.configuration);
        record["configuration_xml"] = PropertiesIO::saveToString(run.configuration);
        record["input_count"] = run.inputCount;
        record["scripted"] = run.scripted;
        record["status"] = run.status;
        result.append(record);
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(_tervalon_testing, m) {
    m.doc() = "Test facility of the tervalon platform (tests only).";
    // The data classes this module takes are those of the base package.
    py::module_::import("tervalon");

    py::class_<EchoAlgorithm, Algorithm>(m, "EchoAlgorithm", "Outputs `repeat` copies of each input.")
        .def(py::init([](const std::vector<std::shared_ptr<Data>>& inputs) {
                 for (const auto& input : inputs)
                     if (!input) throw py::type_error("inputs must not contain None");
                 return std::make_unique<EchoAlgorithm>(inputs);
             }),
             py::arg("inputs"));
    py::class_<LabelComponent, DataComponentBase>(m, "LabelComponent", "A component holding one text.")
        .def(py::init<std::string>(), py::arg("text"))
        .def_readwrite("text", &LabelComponent::text);
    m.def(
        "attach_label",
        [](Data& data, const std::string& text) {
            // The held component is returned; reference_internal keeps `data` alive while Python
            // holds the result.
            return static_cast<LabelComponent*>(data.components().addComponent(std::make_unique<LabelComponent>(text)));
        },
        py::arg("data"), py::arg("text"), py::return_value_policy::reference_internal,
        "Adds (or updates) a LabelComponent in the data's component list; returns the held one.");
    m.def(
        "raise_error",
        [](const std::string& kind, const std::string& message) {
            if (kind == "AlgorithmExecutionError") throw PyBridgeTools::AlgorithmExecutionError(message);
            if (kind == "IOError") throw PyBridgeTools::IOError(message);
            if (kind == "IncompatibleError") throw PyBridgeTools::IncompatibleError(message);
            // An unknown kind falls through to std::runtime_error, which pybind11 raises as
            // RuntimeError.
            throw std::runtime_error(message);
        },
        py::arg("kind"), py::arg("message"), "Throws the platform error class named `kind` from this extension.");
    m.def(
        "log", [](int level, const std::string& message) { Log::log(level, "Testing", message); }, py::arg("level"),
        py::arg("message"), "Logs a platform message.");

    m.def("activate", [] { Testing::setActive(true); }, "Turns the facility on.");
    m.def("deactivate", [] { Testing::setActive(false); }, "Turns the facility off; records stay.");
    m.def("is_active", &Testing::isActive);
    m.def("reset", &Testing::reset,
          "Clears scripts, records and the captured log, stops capturing and turns the facility off.");
    // With no outputs the scripted run ends with the status alone.
    m.def("script_next_run", &scriptNextRun, py::arg("status"), py::arg("outputs") = std::vector<std::shared_ptr<Data>>{},
          "The next algorithm run ends with `status` and copies of `outputs` (data objects) as its outputs.");
    m.def("pending_scripts", &Testing::pendingScripts);
    m.def("runs", &runs,
          "Every run while active: dicts with algorithm, name, configuration (nested dict), "
          "configuration_xml, input_count, scripted and status.");
    m.def("interrupt_at_check", &Testing::interruptAtCheck, py::arg("count"),
          "The `count`-th check for Ctrl-C that this thread makes from now on finds one pending "
          "(once); 0 disarms. reset() disarms too.");
    m.def(
        "set_opencv_threads",
        [](int count) {
            // The previous count is returned so a test can restore it afterwards.
            const int previous = cv::getNumThreads();
            cv::setNumThreads(count);
            return previous;
        },
        py::arg("count"),
        "Sets OpenCV's thread count, which bounds the platform's worker threads too, and returns the "
        "previous one. With 1 every parallel loop runs on the calling thread, in order, so that "
        "interrupt_at_check counts the checks of the whole run.");
    m.def("give_back_idle_memory_now", &Testing::giveBackIdleMemoryNow,
          "Runs the give-back of idle memory that the last run's end scheduled now; whether one was.");
    m.def(
        "give_backs",
        [] {
            // The counters add up over the whole process, so tests compare differences.
            const LargeBuffers::GiveBackCounts counts = LargeBuffers::giveBackCounts();
            py::dict result;
            result["done"] = counts.done;
            result["skipped"] = counts.skipped;
            result["walks"] = counts.walks;
            return result;
        },
        "Give-backs of idle memory since the process started: done, skipped after a failure, and "
        "the walks of a thread's malloc arena.");
    m.def("fail_give_back_at", &Testing::failGiveBackAt, py::arg("step"), py::arg("failure"),
          "The next give-back step `step` ('schedule' or 'give back') throws `failure` ('bad_alloc' "
          "or 'system_error') once; an empty step disarms. reset() disarms too.");
    m.def("fail_thread_starts_after", &Testing::failThreadStartsAfter, py::arg("starts"),
          "From now on `starts` more threads of the platform start and every later start fails, as "
          "under a limit on the user's processes; a negative count lifts it. reset() lifts it too.");
    m.def("treat_malloc_as_foreign", &Testing::treatMallocAsForeign, py::arg("foreign"),
          "Malloc counts as another than glibc's (a preloaded jemalloc); reset() undoes it.");
    m.def(
        "hold_lock",
        [](const std::string& name, int milliseconds) {
            // Blocks until the other thread holds the lock; the call guard releases the GIL so
            // other Python threads run meanwhile.
            Testing::holdLock(name, std::chrono::milliseconds(milliseconds));
        },
        py::arg("name"), py::arg("milliseconds"), py::call_guard<py::gil_scoped_release>(),
        "A thread of its own takes the platform's process-wide lock `name` ('log sinks', 'depth "
        "models', ...) and holds it until release_held_lock() or for `milliseconds`; returns once "
        "it is held.");
    // Released GIL here too, so a Python thread waiting on the lock can go on.
    m.def("release_held_lock", &Testing::releaseHeldLock, py::call_guard<py::gil_scoped_release>());
    m.def("capture_log", &Testing::captureLog, py::arg("capture"));
    m.def("captured_log", &Testing::capturedLog, "Captured messages as (level, message) tuples.");
    m.def("register_engine", &ML::Engine::registerEngine, py::arg("name"));
    m.def("unregister_engine", &ML::Engine::unregisterEngine, py::arg("name"));
    m.def("registered_engines", &ML::Engine::registeredEngines);
    m.def("register_test_flow_methods", &Testing::registerTestFlowMethods,
          "Adds OpenCV's Farneback flow to the optical-flow methods as 'TestFarneback' and, with an "
          "uncertainty map, 'TestFarnebackUncertainty'.");
    m.def(
        "test_flow_settings",
        [](const std::string& name, bool uncertainty) -> py::object {
            // Each settings object is cast to its Python type, which exists only once
            // tervalon.vision is imported.
            if (uncertainty) return py::cast(Testing::makeTestFlowSettingsWithUncertainty(name));
            return py::cast(Testing::makeTestFlowSettings(name));
        },
        py::arg("name"), py::arg("uncertainty") = false,
        "Farneback flow settings named `name`, of the RAFT type (SEA-RAFT's with `uncertainty`); "
        "import tervalon.vision with the 'torch' engine registered first.");
}
