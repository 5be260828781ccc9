#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Tervalon {

class SignalReceiver;

/// The part of a signal that does not depend on its arguments: blocking and the
/// bookkeeping of receivers, so that SignalReceiver and SignalBlocker work on any signal.
class SignalBase {
public:
    SignalBase() = default;
    // A copied object starts with a signal of its own, without listeners.
    SignalBase(const SignalBase&) : SignalBase() {}
    SignalBase& operator=(const SignalBase&) { return *this; }
    virtual ~SignalBase();

    bool isBlocked() const { return m_blocked; }
    /// Sets the blocked state and returns the previous one.
    bool setBlocked(bool blocked) {
        return std::exchange(m_blocked, blocked);
    }

    /// Removes every connection made with `receiver`.
    virtual void disconnect(const SignalReceiver* receiver) = 0;
    virtual bool isConnectedTo(const SignalReceiver* receiver) const = 0;

protected:
    void registerWith(SignalReceiver* receiver);
    void unregisterFrom(SignalReceiver* receiver);

private:
    bool m_blocked = false;
};

/// An object that listens to signals. Every connection made with it as the receiver
/// is removed when it is destroyed, so a callback never runs on a dead object.
class SignalReceiver {
public:
    SignalReceiver() = default;
    SignalReceiver(const SignalReceiver&) : SignalReceiver() {}
    SignalReceiver& operator=(const SignalReceiver&) { return *this; }
    virtual ~SignalReceiver();

    /// Removes every connection of this receiver.
    void disconnectAll();

private:
    friend class SignalBase;
    std::vector<SignalBase*> m_signals;
};

/// A signal with arguments `Args`. Callbacks run synchronously, in connection order.
template <class... Args>
class SignalImpl : public SignalBase {
public:
    using Callback = std::function<void(Args...)>;

    /// Handle of one connection; disconnects it on request. Dropping the handle keeps
    /// the connection.
    class Connection {
    public:
        Connection() = default;
        Connection(SignalImpl* signal, size_t id) : m_signal(signal), m_id(id) {}
        void disconnect() {
            if (m_signal) m_signal->disconnectId(m_id);
            m_signal = nullptr;
        }
        void release() { m_signal = nullptr; }

    private:
        SignalImpl* m_signal = nullptr;
        size_t m_id = 0;
    };

    SignalImpl() = default;
    SignalImpl(const SignalImpl& other) : SignalBase(other) {}
    SignalImpl& operator=(const SignalImpl&) { return *this; }
    ~SignalImpl() override { disconnectAllSlots(); }

    /// Connects a callback owned by `receiver` (may be null for a free callback).
    Connection connect(SignalReceiver* receiver, Callback callback) {
        const size_t id = ++m_lastId;
        m_slots.push_back({id, receiver, std::move(callback)});
        if (receiver) registerWith(receiver);
        return Connection(this, id);
    }
    Connection connect(Callback callback) { return connect(nullptr, std::move(callback)); }

    bool isConnectedTo(const SignalReceiver* receiver) const override {
        return std::any_of(m_slots.begin(), m_slots.end(),
                           [receiver](const Slot& s) { return s.receiver == receiver; });
    }

    void disconnect(const SignalReceiver* receiver) override {
        m_slots.erase(std::remove_if(m_slots.begin(), m_slots.end(),
                                     [receiver](const Slot& s) { return s.receiver == receiver; }),
                      m_slots.end());
        if (receiver) unregisterFrom(const_cast<SignalReceiver*>(receiver));
    }

    size_t connectionCount() const { return m_slots.size(); }

    /// Calls every connected callback unless the signal is blocked. A callback may
    /// disconnect itself or others while the signal is being emitted.
    void emitSignal(Args... args) {
        if (isBlocked()) return;
        const std::vector<Slot> slots = m_slots;
        for (const Slot& slot : slots) {
            const bool stillConnected = std::any_of(
                m_slots.begin(), m_slots.end(), [&](const Slot& s) { return s.id == slot.id; });
            if (stillConnected) slot.callback(args...);
        }
    }

private:
    struct Slot {
        size_t id;
        SignalReceiver* receiver;
        Callback callback;
    };

    void disconnectId(size_t id) {
        m_slots.erase(std::remove_if(m_slots.begin(), m_slots.end(),
                                     [id](const Slot& s) { return s.id == id; }),
                      m_slots.end());
    }

    void disconnectAllSlots() {
        std::vector<Slot> slots;
        slots.swap(m_slots);
        for (const Slot& s : slots)
            if (s.receiver) unregisterFrom(s.receiver);
    }

    std::vector<Slot> m_slots;
    size_t m_lastId = 0;
};

/// The change signal of parameters, components and configurations.
using Signal = SignalImpl<>;

/// Blocks a signal for the lifetime of the blocker and restores its former state.
class SignalBlocker {
public:
    explicit SignalBlocker(SignalBase& signal) : m_signal(signal), m_wasBlocked(signal.setBlocked(true)) {}
    ~SignalBlocker() { m_signal.setBlocked(m_wasBlocked); }
    SignalBlocker(const SignalBlocker&) = delete;
    SignalBlocker& operator=(const SignalBlocker&) = delete;

private:
    SignalBase& m_signal;
    bool m_wasBlocked;
};

}  // namespace Tervalon
