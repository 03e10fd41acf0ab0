// A stand-in component library for the readiness tests: it hands out the real component of the build
// but reports another version (and, when asked, another interface identifier).
#include "comm/commcomponent.h"
#include "sign/signercomponent.h"

#include <dlfcn.h>

namespace {

template <typename Descriptor> const Descriptor* wrapped(const char* entryPoint) {
    static Descriptor copy = [entryPoint] {
        void* real = dlopen(QV_WRAP_REAL, RTLD_NOW | RTLD_LOCAL);
        using Entry = const Descriptor* (*)();
        auto entry = real ? reinterpret_cast<Entry>(dlsym(real, entryPoint)) : nullptr;
        Descriptor d = entry ? *entry() : Descriptor{};
        d.version = QV_WRAP_VERSION;
#ifdef QV_WRAP_IID
        d.interfaceId = QV_WRAP_IID;
#endif
        return d;
    }();
    return copy.structSize ? &copy : nullptr;
}

} // namespace

#if QV_WRAP_SIGNER
extern "C" __attribute__((visibility("default"))) const qv::signer::QrtSignerComponent*
qrt_signer_component() {
    return wrapped<qv::signer::QrtSignerComponent>(qv::signer::kSignerEntryPoint);
}
#else
extern "C" __attribute__((visibility("default"))) const qv::comm::QrtCommComponent* qrt_comm_component() {
    return wrapped<qv::comm::QrtCommComponent>(qv::comm::kCommEntryPoint);
}
#endif
