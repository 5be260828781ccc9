#include "platform/core/Signal.h"

namespace Tervalon {

SignalBase::~SignalBase() = default;

void SignalBase::registerWith(SignalReceiver* receiver) {
    auto& list = receiver->m_signals;
    if (std::find(list.begin(), list.end(), this) == list.end()) list.push_back(this);
}

void SignalBase::unregisterFrom(SignalReceiver* receiver) {
    if (isConnectedTo(receiver)) return;  // other connections of this receiver remain
    auto& list = receiver->m_signals;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

SignalReceiver::~SignalReceiver() { disconnectAll(); }

void SignalReceiver::disconnectAll() {
    // disconnect() unregisters the signal from m_signals, so work on a copy.
    const std::vector<SignalBase*> signals = m_signals;
    for (SignalBase* signal : signals) signal->disconnect(this);
    m_signals.clear();
}

}  // namespace Tervalon
