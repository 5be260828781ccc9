// Binds platform/bindings/Errors.h, core/{Configurable,Log,Interruption}.h, data/{Data,DataComponent,Algorithm,InterpolationMode}.h, io/DataIO.h.
// Errors, the base classes Configurable / Algorithm / DataComponentBase, the component list,
// Data with its enumerations, InterpolationMode, file input and output, and the log level.

#include "base/ArrayConversion.h"
#include "base/BaseBindings.h"
#include "base/DataCasting.h"
#include "base/InputWarnings.h"
#include "base/PropertiesConversion.h"
#include "base/RowMajor.h"

#include "platform/bindings/Dedent.h"
#include "platform/bindings/Errors.h"
#include "platform/core/Interruption.h"
#include "platform/core/Log.h"
#include "platform/core/Properties.h"
#include "platform/core/String.h"
#include "platform/data/Algorithm.h"
#include "platform/data/Data.h"
#include "platform/data/DataComponent.h"
#include "platform/io/DataIO.h"
#include "platform/data/InterpolationMode.h"

#include <fmt/format.h>
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <type_traits>
#include <vector>

namespace Tervalon::BaseBindings {

namespace {

std::string doc(const char* text) { return PyBridgeTools::dedent(text, true); }

// Text from C++ (a message naming a file, a data name taken from a file name) may hold bytes
// that are not UTF-8; they arrive as the lone surrogates os.fsdecode would give, not as an error.
py::str textToPython(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "surrogateescape");
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// Raises `type(message)` with the notes attached (PEP 678), so that the reasons show in the
// traceback and in e.__notes__ while the message stays as it is.
void setErrorWithNotes(PyObject* type, const std::string& message, const std::vector<std::string>& notes) {
    try {
        py::object error = py::reinterpret_borrow<py::object>(type)(textToPython(message));
        for (const std::string& note : notes) error.attr("add_note")(textToPython(note));
        PyErr_SetObject(type, error.ptr());
    } catch (py::error_already_set& failure) {
        failure.restore();
    }
}

template <class CppError>
PyObject*& errorClass() {
    static PyObject* type = nullptr;
    return type;
}

template <class CppError>
void registerError(py::module_& m, const char* name, py::handle base, const char* docstring) {
    // register_exception installs a process-wide translator: errors thrown by any extension
    // that links the platform (tervalon.vision included) arrive as these classes.
    auto& error = py::register_exception<CppError>(m, name, base);
    error.attr("__module__") = "tervalon";
    error.attr("__doc__") = docstring;
    // Registered later, so tried first: the binding layer's own translator would lose a
    // message that is not UTF-8.
    errorClass<CppError>() = error.ptr();
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const CppError& e) {
            const std::string what = e.what();
            if constexpr (!std::is_same_v<CppError, PyBridgeTools::IncompatibleError>) {
                if (!e.notes().empty()) {
                    setErrorWithNotes(errorClass<CppError>(), what, e.notes());
                    return;
                }
            }
            PyErr_SetObject(errorClass<CppError>(), textToPython(what).ptr());
        }
    });
}

// The exception a signal handler raised (KeyboardInterrupt for Ctrl-C) while a loop asked, kept
// until the loop has unwound: no Python error may stand while C++ code runs on. Guarded by the
// interpreter lock, which every access holds.
struct PendingInterrupt {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};
PendingInterrupt g_pendingInterrupt;

// The built-in signal module's lookup of a handler and Python's own Ctrl-C handler, taken
// when the module starts (both are C functions: asking them runs no Python code).
PyObject* g_getSignalHandler = nullptr;
PyObject* g_defaultIntHandler = nullptr;
int g_signalCount = 0;

// Whether Python code of the user's handles `signal`: a function other than Python's own
// Ctrl-C handler (the alternatives are SIG_DFL, SIG_IGN and a handler not set from Python).
// Asked without making an argument tuple: a new tuple may start a garbage collection, which
// runs Python code of its own.
// The handler the user set for `signal` (a new reference), or null when Python's own Ctrl-C
// handler, SIG_DFL, SIG_IGN or a handler not set from Python answers it.
PyObject* userHandler(int signal) {
    PyObject* number = PyLong_FromLong(signal);  // a cached small integer, not made anew
    if (!number) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* handler = PyObject_Vectorcall(g_getSignalHandler, &number, 1, nullptr);
    Py_DECREF(number);
    if (!handler) {
        PyErr_Clear();
        return nullptr;
    }
    if (handler == g_defaultIntHandler || !PyCallable_Check(handler)) {
        Py_DECREF(handler);
        return nullptr;
    }
    return handler;
}

bool userHandles(int signal) {
    PyObject* handler = userHandler(signal);
    Py_XDECREF(handler);
    return handler != nullptr;
}

bool userHandlesAnySignal() {
    for (int signal = 1; signal < g_signalCount; ++signal)
        if (userHandles(signal)) return true;
    return false;
}

void forgetPendingInterrupt() {
    Py_XDECREF(g_pendingInterrupt.type);
    Py_XDECREF(g_pendingInterrupt.value);
    Py_XDECREF(g_pendingInterrupt.traceback);
    g_pendingInterrupt = PendingInterrupt();
}

bool signalPending() {
    // Signal handlers run on the main thread only, and the interpreter may be asked only with
    // its lock held: a loop on a worker thread or one that released the lock never stops here.
    if (!Py_IsInitialized() || !PyGILState_Check() || !g_getSignalHandler) return false;
    // Asked at most every few milliseconds (guarded by the interpreter lock): some loops ask
    // once per cost evaluation, and looking at every signal's handler takes microseconds.
    static std::chrono::steady_clock::time_point nextAsk;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextAsk) return false;
    nextAsk = now + std::chrono::milliseconds(5);
    // Running the pending handlers in the middle of a run would run the user's Python code
    // there, and let other threads run while it waits: either could change or free the data
    // the run is working on. Such handlers wait until the call has returned, as they do for
    // any other call; a Ctrl-C that Python's own handler answers still stops the run.
    if (userHandlesAnySignal()) {
        if (!PyOS_InterruptOccurred()) return false;  // takes the Ctrl-C off Python's list
        PyObject* handler = userHandler(SIGINT);
        if (!handler) {
            forgetPendingInterrupt();  // raiseInterrupt raises KeyboardInterrupt, as the handler would
            return true;
        }
        // Ctrl-C's own handler of the user's (asyncio.run installs one) still runs here: only
        // it can say, by raising, whether the run stops, and a run that a user cannot stop is
        // worse than the rare handler that frees what the run works on.
        PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
        PyObject* arguments[2] = {PyLong_FromLong(SIGINT), frame ? frame : Py_None};
        PyObject* result = arguments[0] ? PyObject_Vectorcall(handler, arguments, 2, nullptr) : nullptr;
        Py_XDECREF(arguments[0]);
        Py_DECREF(handler);
        if (result) {
            Py_DECREF(result);
            return false;
        }
        forgetPendingInterrupt();
        PyErr_Fetch(&g_pendingInterrupt.type, &g_pendingInterrupt.value, &g_pendingInterrupt.traceback);
        return true;
    }
    if (PyErr_CheckSignals() == 0) return false;
    forgetPendingInterrupt();
    PyErr_Fetch(&g_pendingInterrupt.type, &g_pendingInterrupt.value, &g_pendingInterrupt.traceback);
    return true;
}

void raiseInterrupt() {
    if (g_pendingInterrupt.type) {
        PyErr_Restore(g_pendingInterrupt.type, g_pendingInterrupt.value, g_pendingInterrupt.traceback);
        g_pendingInterrupt = PendingInterrupt();
    } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

// A key without case and underscores: "fix_principal_point", "FixPrincipalPoint" and
// "fixPrincipalPoint" all fold to "fixprincipalpoint".
std::string foldedKey(const std::string& key) {
    std::string folded;
    for (const char c : key)
        if (c != '_') folded += char(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

// The name of the Python class of the object bound to `self`. Asking the binding layer to cast
// `self` would name a registered base when the object is of a class derived in C++ that Python
// does not know (PointCloudsOverlap keeps its clouds in one).
std::string pythonClassName(const Configurable& self) {
    const auto& instances = py::detail::get_internals().registered_instances;
    const auto found = instances.find(static_cast<const void*>(&self));
    if (found != instances.end())
        return py::str(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(found->second))).attr("__name__"));
    return py::str(py::type::of(py::cast(&self, py::return_value_policy::reference)).attr("__name__"));
}

// tervalon.InputWarning, made by bindErrors.
PyObject* g_inputWarning = nullptr;

// A key that no setting asked for changes nothing; a configuration file with keys of another
// version still loads, but a misspelt key (the snake_case spelling of a camelCase one, most
// often) is reported with the key that was probably meant. Keys that configuration() writes
// are no one's mistake and pass without a word.
void warnOfUnknownKeys(const Configurable& self, const std::vector<PropertiesReadWatch::Unasked>& unasked,
                       const Properties& before) {
    if (unasked.empty()) return;
    const std::string owner = pythonClassName(self);
    const bool componentList = dynamic_cast<const DataComponentList*>(&self) != nullptr;
    for (const PropertiesReadWatch::Unasked& entry : unasked) {
        const std::string& key = entry.path.back();
        const Properties* written = &before;
        std::string where = "values";
        for (size_t i = 0; i < entry.path.size(); ++i) {
            where += fmt::format("[\"{}\"]", entry.path[i]);
            if (written && i + 1 < entry.path.size()) written = written->subProperties(entry.path[i]);
        }
        if (written && (written->hasParam(key) || written->subProperties(key))) continue;
        std::vector<std::string> candidates = entry.askedBeside;
        if (written) {
            for (const std::string& name : written->paramKeys()) candidates.push_back(name);
            for (const Properties* block : written->subPropertiesList()) candidates.push_back(block->name());
        }
        // A list's blocks stand for its components: one that names none has nothing to set.
        const bool noComponent = componentList && entry.block && entry.path.size() == 1;
        std::string message = fmt::format("{}.configure: {} names no {} and was ignored", owner, where,
                                          noComponent ? "component in the list" : "setting");
        for (const std::string& candidate : candidates)
            if (candidate != key && foldedKey(candidate) == foldedKey(key)) {
                message += fmt::format("; did you mean \"{}\"?", candidate);
                break;
            }
        Log::inputWarning("", message);
    }
}

}  // namespace

void bindErrors(py::module_& m) {
    // A loop stopped by Ctrl-C raises what the signal handler raised (KeyboardInterrupt).
    py::module_ signalModule = py::module_::import("_signal");
    g_getSignalHandler = py::object(signalModule.attr("getsignal")).release().ptr();
    g_defaultIntHandler = py::object(signalModule.attr("default_int_handler")).release().ptr();
    g_signalCount = signalModule.attr("NSIG").cast<int>();
    Interruption::setCheck(&signalPending);
    g_inputWarning = PyErr_NewExceptionWithDoc(
        "tervalon.InputWarning",
        "Part of the caller's input was not used as given (a key that names no setting, a block "
        "that names no component, a part of a file that was loaded without it); the message says "
        "which. A UserWarning: the warnings module shows, silences or raises it.",
        PyExc_UserWarning, nullptr);
    if (!g_inputWarning) throw py::error_already_set();
    m.add_object("InputWarning", py::handle(g_inputWarning));
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const Interrupted&) {
            raiseInterrupt();
        }
    });
    registerError<PyBridgeTools::AlgorithmExecutionError>(
        m, "AlgorithmExecutionError", PyExc_RuntimeError,
        "An algorithm could not be run or did not succeed, or a required output is missing.");
    registerError<PyBridgeTools::IOError>(m, "IOError", PyExc_OSError,
                                          "A file could not be found, read or written.");
    registerError<PyBridgeTools::IncompatibleError>(
        m, "IncompatibleError", PyExc_RuntimeError,
        "Inputs or settings that do not fit together (a model or method combination that is "
        "not offered, data of the wrong kind).");
}

void bindConfigurable(py::module_& m) {
    py::class_<Configurable> configurable(m, "Configurable", doc(R"(
        Base of objects whose settings are read and written as a parameter tree
        (algorithms, settings objects, data components).)").c_str());
    publishInPackage(configurable);
    py::class_<Algorithm, Configurable> algorithm(m, "Algorithm", doc(R"(
        Base of the library's algorithms: configured, then run with :meth:`compute`, its
        outputs taken with :meth:`take_output`.)").c_str());
    publishInPackage(algorithm);

    configurable
        .def(
            "configuration",
            [](const Configurable& self) {
                Properties properties;
                self.configuration(&properties);
                return propertiesToDict(properties);
            },
            doc(R"(
            The current settings as a new nested dict: parameters as bool, int, float, str or
            a list of floats (vectors and matrices, row-major); sub-blocks as dicts, several
            sub-blocks of one name as a list of dicts.)")
                .c_str())
        .def(
            "configure",
            [](Configurable& self, py::dict values) {
                Properties properties;
                dictToProperties(values, properties, "values");
                Properties before;
                self.configuration(&before);
                std::vector<PropertiesReadWatch::Unread> unread;
                std::vector<PropertiesReadWatch::Unasked> unasked;
                // The setting's own warnings (a value it ignores) and those of unknown keys.
                Log::InputWarnings warnings;
                {
                    const PropertiesReadWatch watch;
                    self.configure(&properties);
                    unread = watch.unread();
                    unasked = watch.unasked(properties);
                }
                // A value of the wrong type, or one its setting refuses, would silently keep its
                // setting's old value: the whole call is undone instead, so that no half of it
                // stays applied.
                if (!unread.empty()) self.configure(&before);
                try {
                    warnOfUnknownKeys(self, unasked, before);
                    issueInputWarnings(warnings.take());
                } catch (py::error_already_set&) {
                    // A warning made an error (-W error) ends the call, and nothing of it stays.
                    if (unread.empty()) self.configure(&before);
                    throw;
                }
                if (unread.empty()) return;
                std::vector<std::string> unreadable, refused, miscounted;
                for (const PropertiesReadWatch::Unread& parameter : unread) {
                    const std::string held = fmt::format("values[\"{}\"] holds \"{}\"", parameter.key, parameter.text);
                    if (!parameter.expected.empty())
                        miscounted.push_back(fmt::format("{}, where its setting takes {}", held, parameter.expected));
                    else
                        (parameter.refused ? refused : unreadable).push_back(held);
                }
                std::vector<std::string> reasons;
                if (!unreadable.empty())
                    reasons.push_back(String::join(unreadable, ", ") + ", which its setting cannot take as its type");
                if (!refused.empty())
                    reasons.push_back(String::join(refused, ", ") + ", which is not a value its setting takes");
                reasons.insert(reasons.end(), miscounted.begin(), miscounted.end());
                throw py::value_error(String::join(reasons, "; ") + "; nothing was changed");
            },
            py::arg("values"),
            doc(R"(
            Applies settings given as a dict of the form :meth:`configuration` returns;
            settings that are not named keep their value. A value that its setting cannot take
            as its type, or does not take (a code out of range), raises ValueError, and then
            nothing is changed. A key that names no setting is ignored with a warning
            (:class:`InputWarning`, also logged), which names the key probably meant
            (``fixPrincipalPoint`` for ``fix_principal_point``). A component list applies each
            block to the component of that name, with the component's own checks, and warns of
            a block that names no component in the list.)")
                .c_str())
        .def("configure_defaults", &Configurable::configureDefaults, "Restores every setting to its default.");

    algorithm
        .def("compute", &Algorithm::compute,
             doc(R"(
            Runs the algorithm. A failed run does not raise: read :attr:`status` (0 means
            success) and the log for the reason.)")
                 .c_str())
        .def_property_readonly("status", &Algorithm::status,
                               "Status of the last run: 0 success, a positive error code otherwise, "
                               "5 before the first run.")
        .def(
            "take_output",
            [](Algorithm& self) {
                OwningDataList outputs = self.takeOutput();
                py::list result;
                while (!outputs.empty()) result.append(dataToPython(outputs.take(0)));
                return result;
            },
            "Hands over the outputs of the last run as a list of new data objects, in the order "
            "the run produced them; a second call returns an empty list.");
}

void bindComponents(py::module_& m) {
    py::class_<DataComponentBase, Configurable> component(m, "DataComponentBase", doc(R"(
        Base of the components attached to a data object (calibrations and the like), found
        in its :attr:`Data.components` list.)").c_str());
    publishInPackage(component);
    py::class_<DataComponentList, Configurable> list(m, "DataComponentList", doc(R"(
        The ordered list of components of one data object, as ``data.components``.

        The list belongs to its data object; components taken from it belong to the list
        and keep the list (and so the data object) alive. The list has no ``add`` of its
        own: component classes add typed ``add`` overloads and accessors (for instance
        ``camera_calibration``) when their modules are imported.)").c_str());
    publishInPackage(list);

    component.def_property_readonly("id", &DataComponentBase::id,
                                    "Identifier of the component's kind, e.g. \"CameraCalibrationDataComponent\".");

    list.def("__len__", &DataComponentList::size)
        .def(
            "__getitem__",
            [](DataComponentList& self, int index) {
                const int size = self.size();
                if (index < -size || index >= size)
                    throw py::index_error(fmt::format("component index {} out of range for a list of {}", index, size));
                return self.get(index < 0 ? index + size : index);
            },
            py::arg("index"), py::return_value_policy::reference_internal,
            "The component at ``index`` (negative counts from the end), as its most derived class.")
        .def(
            "__iter__",
            [](py::object self) {
                auto& components = self.cast<DataComponentList&>();
                py::list items;
                for (int i = 0; i < components.size(); ++i)
                    items.append(py::cast(components.get(i), py::return_value_policy::reference_internal, self));
                return py::iter(items);
            },
            "Iterates over a snapshot of the components.")
        .def("__repr__", [](const DataComponentList& self) {
            std::string text = "DataComponentList([";
            for (int i = 0; i < self.size(); ++i) text += (i ? ", '" : "'") + self.get(i)->id() + "'";
            return text + "])";
        });
}

void bindData(py::module_& m) {
    py::class_<Data, std::shared_ptr<Data>> data(m, "Data", doc(R"(
        Base of every data object: a name, a list of data components and the placement of
        the data in the world (4x4 matrices in float64).)").c_str());
    publishInPackage(data);

    py::enum_<Data::Kind>(data, "Kind", "What a data object holds.")
        .value("UNKNOWN", Data::UNKNOWN)
        .value("IMAGE", Data::IMAGE)
        .value("VOLUME", Data::VOLUME)
        .value("IMAGESET", Data::IMAGESET)
        .value("VOLUMESET", Data::VOLUMESET)
        .value("IMAGESTREAM", Data::IMAGESTREAM)
        .value("VOLUMESTREAM", Data::VOLUMESTREAM)
        .value("POINTSET", Data::POINTSET)
        .value("SURFACE", Data::SURFACE)
        .value("TRACKINGSTREAM", Data::TRACKINGSTREAM)
        .value("LIVETRACKINGSTREAM", Data::LIVETRACKINGSTREAM)
        .value("TRACKINGDATA", Data::TRACKINGDATA)
        .value("STEREOIMAGESET", Data::STEREOIMAGESET);
    py::enum_<Data::Modality>(data, "Modality", "What produced an image set.")
        .value("NA", Data::NA)
        .value("XRAY", Data::XRAY)
        .value("CT", Data::CT)
        .value("MRI", Data::MRI)
        .value("ULTRASOUND", Data::ULTRASOUND)
        .value("VIDEO", Data::VIDEO)
        .value("NM", Data::NM)
        .value("OCT", Data::OCT)
        .value("LABEL", Data::LABEL)
        .value("DEPTH", Data::DEPTH)
        .value("STEREO", Data::STEREO);

    py::enum_<InterpolationMode> interpolation(m, "InterpolationMode",
                                               "How images are sampled between pixel centres when resampled.");
    publishInPackage(interpolation);
    interpolation.value("NEAREST", InterpolationMode::NEAREST, "Value of the nearest pixel.")
        .value("LINEAR", InterpolationMode::LINEAR, "Bilinear interpolation.")
        .value("CUBIC", InterpolationMode::CUBIC, "Bicubic interpolation over 4x4 pixels.")
        .value("AREA", InterpolationMode::AREA, "Pixel-area averaging (for shrinking).")
        .value("LANCZOS", InterpolationMode::LANCZOS, "Lanczos interpolation over 8x8 pixels.");

    data.def_property(
            "name", [](const Data& self) { return textToPython(self.name()); },
            [](Data& self, const py::str& name) { self.setName(nameFromPython(name)); }, "Name of the data object (str).")
        .def_property_readonly("kind", &Data::kind, "What the object holds, a :class:`Data.Kind`.")
        .def_property_readonly(
            "components", [](Data& self) -> DataComponentList& { return self.components(); },
            py::return_value_policy::reference_internal,
            "The object's :class:`DataComponentList`; it keeps the object alive.")
        .def(
            "matrix_to_world", [](const Data& self) { return rowMajor(self.matrixToWorld()); },
            "Transform from the data's frame to world coordinates, a new (4, 4) float64 array.")
        .def(
            "set_matrix_to_world",
            [](Data& self, const Eigen::Matrix4d& matrix) {
                self.setMatrixToWorld(checkedWorldMatrix(matrix, "matrix"));
            },
            py::arg("matrix"),
            "Sets the transform from the data's frame to world coordinates ((4, 4) array-like, "
            "finite and invertible).")
        .def(
            "matrix_from_world", [](const Data& self) { return rowMajor(self.matrixFromWorld()); },
            "Transform from world coordinates to the data's frame (the inverse of "
            ":meth:`matrix_to_world`), a new (4, 4) float64 array.")
        .def(
            "set_matrix_from_world",
            [](Data& self, const Eigen::Matrix4d& matrix) {
                self.setMatrixFromWorld(checkedWorldMatrix(matrix, "matrix"));
            },
            py::arg("matrix"),
            "Sets the transform from world coordinates to the data's frame ((4, 4) array-like, "
            "finite and invertible).")
        .def(
            "clone", [](const Data& self) { return dataToPython(self.cloneData()); },
            "A deep copy of the object (contents, components, name and placement).");
}

void bindFunctions(py::module_& m) {
    m.def(
        "_load",
        [](const std::string& path) {
            // A file of which a part goes unused (a component of unknown kind, a texture that
            // cannot be read) still loads, with a warning issued where tervalon.io.load was called.
            return withInputWarnings(
                [&] {
                    OwningDataList loaded;
                    {
                        py::gil_scoped_release release;
                        loaded = DataIO::load(path);
                    }
                    if (loaded.empty())
                        throw PyBridgeTools::IOError(fmt::format("No data could be read from '{}'", path));
                    py::list result;
                    while (!loaded.empty()) result.append(dataToPython(loaded.take(0)));
                    return result;
                },
                2);
        },
        py::arg("path"), "Loads the data of a file; see tervalon.io.load.");
    m.def(
        "_save",
        [](const Data& data, const std::string& path) {
            if (!DataIO::save(data, path))
                throw PyBridgeTools::IOError(fmt::format("Could not write '{}'", path));
        },
        py::arg("data"), py::arg("path"), "Writes a data object to a file; see tervalon.io.save.");

    m.def(
        "log_level", [] { return Log::g_globalLevel; },
        doc(R"(
        The global log level: messages of this level and above are shown (1 debug, 2 info,
        3 warning, 4 error). The default, 3, shows warnings and errors.)")
            .c_str());
    m.def(
        "set_log_level",
        [](int level) {
            if (level < Log::Debug || level > Log::Error)
                throw py::value_error(fmt::format("level must be 1 (debug) to 4 (error), got {}", level));
            Log::g_globalLevel = level;
        },
        py::arg("level"), "Sets the global log level (1 debug, 2 info, 3 warning, 4 error).");
}

}  // namespace Tervalon::BaseBindings
