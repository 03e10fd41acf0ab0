#pragma once
// The binary interface of the signature component libqrtsigner.so. The program never links the
// component: it loads the library at run time and calls the one exported function, which describes
// the component and hands out factories for its three objects. Every operation returns a result
// code, 0 for success. Texts are UTF-16 (wide) and byte arrays are pointer and length.
#include <cstddef>
#include <cstdint>

namespace qv::signer {

// The interface identifier (what the class identifier was to COM). A library that reports another
// one is not this component.
inline constexpr const char* kSignerInterfaceId = "{5B1C7E2A-8F34-4D6B-A0E9-3C47D19B62F1}";
inline constexpr const char* kSignerEntryPoint = "qrt_signer_component";
inline constexpr const char* kSignerLibraryName = "libqrtsigner.so";

enum QRTSignerResult : int {
    QRT_OK = 0,
    QRT_NOT_OPENED = 1, // the object holds no certificate or document
    QRT_NOT_FOUND = 2,  // no such certificate in the store, or no such signature
    QRT_BAD_ARGUMENT = 3,
    QRT_STORE_FAILURE = 4,  // the store could not be opened
    QRT_CRYPTO_FAILURE = 5, // the GOST engine refused
    QRT_NO_PRIVATE_KEY = 6,
    QRT_WRONG_PURPOSE = 7,
    QRT_UI_FAILURE = 8,
    QRT_INTERNAL = 9,
};

// One signature block of the loaded document: the identifier (valid until the reader loads or
// closes), the extra-data flag and nine [begin, end) byte ranges in the order of the signed text
// format.
struct QrtSignatureInfoRaw {
    const char16_t* signerId;
    std::uint8_t hasExtraData;
    std::uint8_t reserved[3];
    std::int32_t ranges[18];
};

class IQRTCertificate {
public:
    virtual ~IQRTCertificate() = default;
    virtual void Release() = 0;
    virtual int Close() = 0;
    virtual int ShowDialog() = 0;
    virtual int CheckTrust(bool* trusted) = 0;
    virtual int ProbePrivateKey() = 0;
    virtual int Open(bool storeLocal, const char16_t* storeName, const char16_t* issuer,
                     const std::uint8_t* serial, std::size_t serialLength) = 0;
    virtual int CheckPurposes() = 0;
    // Seconds since 1970-01-01 UTC.
    virtual int ReadDates(std::int64_t* validFrom, std::int64_t* validTo) = 0;
};

class IQRTSignWriter {
public:
    virtual ~IQRTSignWriter() = default;
    virtual void Release() = 0;
    virtual int LoadData(const std::uint8_t* data, std::size_t length) = 0;
    virtual int Close() = 0;
    // The product stays valid until the next call on the writer.
    virtual int Produce(const std::uint8_t** data, std::size_t* length) = 0;
};

class IQRTSignReader {
public:
    virtual ~IQRTSignReader() = default;
    virtual void Release() = 0;
    virtual int LoadDocument(const std::uint8_t* data, std::size_t length) = 0;
    virtual int Count(std::int32_t* count) = 0;
    virtual int Describe(std::int32_t index, QrtSignatureInfoRaw* info) = 0;
    virtual int Close() = 0;
};

struct QrtSignerComponent {
    std::uint32_t structSize;
    const char* interfaceId;
    // UTF-8 texts for the component list.
    const char* name;
    const char* version;
    const char* description;
    const char* provider;
    IQRTCertificate* (*createCertificate)();
    IQRTSignWriter* (*createWriter)();
    IQRTSignReader* (*createReader)();
};

using QrtSignerEntry = const QrtSignerComponent* (*)();

} // namespace qv::signer
