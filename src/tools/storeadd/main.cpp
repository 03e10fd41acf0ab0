// storeadd HKLM | HKCU <store> <file>: puts a DER certificate into a certificate store folder.
// A store location is a folder of store folders; a certificate is <SHA-1 thumbprint>.cer, so adding
// the same certificate again replaces the file instead of making a second copy.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* const kUsage = "No params. Usage:\n"
                           "   storeadd HKLM | HKCU <Cert store> <File name>\n"
                           "      HKLM | HKCU - Local machine OR Current user \n"
                           "      <Cert store> - System name of certificate store, e.g. ROOT, MY\n"
                           "      <File name> - Name of certificate .CER file in DER encoding";

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

fs::path locationFolder(bool currentUser) {
    if (currentUser) {
        if (auto v = env("QUORVEL_USER_CERTSTORES"); !v.empty()) return v;
        auto data = env("XDG_DATA_HOME");
        if (data.empty()) data = env("HOME") + "/.local/share";
        return fs::path(data) / "quorvel" / "certstores";
    }
    if (auto v = env("QUORVEL_MACHINE_CERTSTORES"); !v.empty()) return v;
    return "/var/lib/quorvel/certstores";
}

// A store name becomes one folder name: nothing that could climb out of the location.
bool validStoreName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

std::string thumbprint(const std::vector<unsigned char>& der) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr) != 1) return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argv[1][0] == '\0') {
        std::printf("%s\n", kUsage);
        return 2;
    }
    // Anything but HKCU means the local machine, as the original tool did.
    const bool currentUser = upper(argv[1]) == "HKCU";
    const std::string storeName = argv[2];
    const fs::path file = argv[3];

    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return fail("File not exists");
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return fail("Can not load certificate");

    // The whole file must be one DER certificate: a PEM file or trailing bytes are refused.
    const unsigned char* p = der.data();
    X509* cert = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    const bool whole = cert && p == der.data() + der.size();
    X509_free(cert);
    if (!whole) return fail("Can not load certificate");

    const std::string openFailure = "Can not open store \"" + storeName + "\"";
    if (!validStoreName(storeName)) return fail(openFailure);
    const fs::path store = locationFolder(currentUser) / upper(storeName);
    fs::create_directories(store, ec);
    if (ec || !fs::is_directory(store) || ::access(store.c_str(), W_OK) != 0) return fail(openFailure);

    const std::string thumb = thumbprint(der);
    if (thumb.empty()) return fail("Adding is failed");
    // Write beside and rename, so a reader never sees half a certificate.
    const fs::path target = store / (thumb + ".cer");
    const fs::path temp = store / ("." + thumb + ".cer.tmp");
    {
        std::ofstream outFile(temp, std::ios::binary | std::ios::trunc);
        outFile.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
        outFile.close();
        if (!outFile) {
            fs::remove(temp, ec);
            return fail("Adding is failed");
        }
    }
    fs::permissions(
        temp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
        ec);
    fs::rename(temp, target, ec);
    if (ec) {
        fs::remove(temp, ec);
        return fail("Adding is failed");
    }
    return 0;
}
