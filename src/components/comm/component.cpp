// libqrtcomm.so: the one exported function describing the communicator and its factory.
#include "comm/commcomponent.h"
#include "communicator.h"

#include <new>

namespace qv::comm {

namespace {

IQRTCommunicator* createCommunicator() {
    return new (std::nothrow) Communicator;
}

const QrtCommComponent kComponent{
    sizeof(QrtCommComponent),
    kCommInterfaceId,
    "QRT Communicator",
    "1.0.10.1",
    "Компонент связи с сервисом БКИ: SOAP по защищённому каналу ГОСТ TLS",
    "Quorvel",
    &createCommunicator,
};

} // namespace

} // namespace qv::comm

extern "C" __attribute__((visibility("default"))) const qv::comm::QrtCommComponent* qrt_comm_component() {
    return &qv::comm::kComponent;
}
