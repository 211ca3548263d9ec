/*
 * Runs CertificateLoader against certificate directories laid out inside private mounts and checks
 * the bundle it writes, byte for byte where the order is fixed. The tests cover which files are
 * taken or skipped, what is logged, and that a failed load leaves the former bundle in place.
 * Results that are needed after the mounts are gone are written to a directory outside them. Each
 * file taken is followed by one newline in the bundle, and added files come after those of the
 * host stores, which the expected texts build on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/command.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "palisor/testing/test_certificates.h"
#include "platform/linux/certificate-loader.h"
#include "platform/linux/paths-impl.h"

namespace fs = std::filesystem;
using palisor::testing::readFile;
using palisor::testing::writeFile;

namespace {

// True when `bundle` is exactly the pieces, in any order, followed by `last`.
bool isConcatenation(std::string bundle, std::multiset<std::string> pieces, const std::string& last)
{
    // The size test has to come first, as the subtraction would wrap around for a bundle shorter
    // than `last`.
    if (bundle.size() < last.size() || bundle.compare(bundle.size() - last.size(), last.size(), last) != 0) {
        return false;
    }
    bundle.resize(bundle.size() - last.size());
    size_t at = 0;
    while (at < bundle.size()) {
        // Takes the first piece that fits at the current position and never goes back, so no piece
        // may be the beginning of a different one. The order of the pieces stays open because a
        // directory lists its files in no fixed order.
        auto match = std::find_if(pieces.begin(), pieces.end(), [&](const std::string& piece) {
            return bundle.compare(at, piece.size(), piece) == 0;
        });
        if (match == pieces.end()) {
            return false;
        }
        // The size is read before the erase, which invalidates the iterator. Erasing by iterator
        // removes a single copy, so a piece listed twice must also occur twice.
        at += match->size();
        pieces.erase(match);
    }
    return pieces.empty();
}

TEST(CertificateLoader, BuildsTheBundleFromTheHostStoresAndKeepsTheOldOneOnFailure)
{
    const palisor::testing::TempDir outside;
    const palisor::testing::TestCertificateAuthority authority("Bundle fixture CA");
    const auto leaf = authority.issueServerCertificate({"agent.test"});
    const palisor::testing::TestCertificateAuthority shipped("Shipped root");
    writeFile(outside / "leaf.pem", leaf.certificatePem);
    writeFile(outside / "appliance.pem", shipped.issueServerCertificate({"appliance.test"}).certificatePem);
    const std::string inner = "# a file without any certificate text\n";
    // A binary store of another format, as Java's beside the host's certificates: OpenSSL stops reading a bundle at
    // a line that starts with a NUL byte.
    const std::string keyStore("\xfe\xed\xfe\xed\n\0\0\0\x02\0\0\0\x01binary\n", 19);

    // The exact comparison of the bundle relies on these directories holding nothing but what the
    // callback puts there.
    palisor::testing::runInPrivateMounts({"/etc/ssl", "/usr/lib/ssl", "/usr/share/ssl", "/usr/local/ssl", "/opt"}, [&] {
        palisor::testing::CapturedLog<Logger> log(outside / "log.txt", "DEFAULT");
        ASSERT_TRUE(log.ready());
        fs::create_directories("/etc/ssl/certs/nested");
        writeFile("/etc/ssl/certs/fixture-ca.pem", authority.certificatePem());
        // A link to a certificate in the same directory is taken as a file of its own, so the
        // certificate ends up in the bundle twice per store.
        fs::create_symlink("fixture-ca.pem", "/etc/ssl/certs/1a2b3c4d.0");
        writeFile("/etc/ssl/certs/nested/inner.pem", inner);
        writeFile("/etc/ssl/certs/nested/cacerts", keyStore);
        fs::create_symlink("missing.pem", "/etc/ssl/certs/dangling.pem");
        // This link leads back to the directory above and forms a cycle. The expected bundle holds
        // nothing extra for it, so the loader must not walk through it.
        fs::create_directory_symlink("..", "/etc/ssl/certs/nested/loop");
        // Opening a FIFO for reading would block until a writer comes, so the loader has to look
        // at the file type before it opens anything.
        ASSERT_EQ(::mkfifo("/etc/ssl/certs/queue", 0644), 0);
        // Debian links the second store to the first.
        fs::create_directory_symlink("/etc/ssl/certs", "/usr/lib/ssl/certs");
        writeFile("/usr/share/ssl/empty.pem", "");
        fs::create_directories("/usr/local/ssl/private");
        writeFile("/usr/local/ssl/private/server.key", leaf.privateKeyPem);
        // A file that holds a private key next to a certificate is left out as a whole: the
        // expected pieces contain no leaf certificate either.
        writeFile("/usr/local/ssl/server.pem", leaf.certificatePem + leaf.privateKeyPem);
        fs::create_directories("/opt/Zelmora/Palisor/data");
        writeFile("/opt/Zelmora/Palisor/gd-class2-root.crt", shipped.certificatePem());

        const PathsImpl paths;
        CertificateLoader loader(paths.getCertsFile());
        loader.addAdditionalFile(paths.getInstallDir() + "/gd-class2-root.crt");
        ASSERT_EQ(loader.load(), 0);

        const std::string bundle = readFile(paths.getCertsFile());
        const std::string ca = authority.certificatePem() + "\n";
        // Each of the two stores gives the certificate, its link and the text file, and the empty
        // file gives a bare newline: 2 * 3 + 1 = 7 pieces. The added file is passed separately
        // because it must come last.
        EXPECT_TRUE(isConcatenation(bundle, {ca, ca, inner + "\n", ca, ca, inner + "\n", "\n"},
                                    shipped.certificatePem() + "\n"))
            << bundle;
        EXPECT_EQ(bundle.find("PRIVATE KEY"), std::string::npos);
        struct stat status {};
        ASSERT_EQ(::stat(paths.getCertsFile().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644u);
        // The double slash comes from the way the loader joins paths, and the message is matched
        // literally.
        EXPECT_TRUE(log.contains("Failed to stat path '/etc/ssl/certs//dangling.pem', skipping"));
        EXPECT_TRUE(log.contains("Skipping non-regular file '/etc/ssl/certs//queue'"));
        EXPECT_TRUE(log.contains("Skipping binary file '/etc/ssl/certs//nested/cacerts'"));
        // Keeps a copy for the openssl check after the callback, when the private /opt is no
        // longer in view.
        writeFile(outside / "bundle.pem", bundle);

        CertificateLoader failing(paths.getCertsFile());
        failing.addAdditionalFile("/opt/Zelmora/Palisor/missing.crt");
        EXPECT_EQ(failing.load(), -1);
        EXPECT_EQ(readFile(paths.getCertsFile()), bundle);
        // No half-written temporary file may stay behind next to the bundle after a failure.
        EXPECT_EQ(palisor::testing::namesIn("/opt/Zelmora/Palisor/data"), std::vector<std::string>{"certs.pem"});
        EXPECT_TRUE(log.contains("Failed to read certificate '/opt/Zelmora/Palisor/missing.crt'"));
        EXPECT_TRUE(log.contains("Failed to append additional file '/opt/Zelmora/Palisor/missing.crt': "));

        // A regular file whose read fails part-way (this one at its first block) is not appended in part.
        CertificateLoader unreadable(paths.getCertsFile());
        unreadable.addAdditionalFile("/opt/Zelmora/Palisor/gd-class2-root.crt");
        // It counts as a regular file, but reading at offset 0 fails with EIO because nothing is
        // mapped at that address. The valid file added before it makes the load fail after some
        // content has already been gathered.
        unreadable.addAdditionalFile("/proc/self/mem");
        EXPECT_EQ(unreadable.load(), -1);
        EXPECT_EQ(readFile(paths.getCertsFile()), bundle);
        EXPECT_EQ(palisor::testing::namesIn("/opt/Zelmora/Palisor/data"), std::vector<std::string>{"certs.pem"});
        EXPECT_TRUE(log.contains("Failed to append additional file '/proc/self/mem': read: Input/output error"));
    });
    // When the mounts are not available, or the callback stopped at an earlier failure, there is
    // no copy to verify.
    if (::testing::Test::IsSkipped() || !fs::exists(outside / "bundle.pem")) {
        return;
    }
    // Both the host's authorities and the shipped root, which comes last, are read from the bundle.
    for (const char* certificate : {"leaf.pem", "appliance.pem"}) {
        // The first certificate was issued by the host's authority and the second by the shipped
        // root. The second passes only if OpenSSL reads the bundle through to its end.
        const auto verified = palisor::testing::runCommand(
            {"openssl", "verify", "-CAfile", outside / "bundle.pem", outside / certificate});
        EXPECT_EQ(verified.status, 0) << certificate << "\n" << verified.out << verified.err;
    }
}

size_t linesWith(const std::vector<std::string>& lines, const std::string& part)
{
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

// Another local user, or a store that group or others can write, must not add a trusted root: such directories and
// files are skipped with one line each, and a link counts only when its target passes the same test.
TEST(CertificateLoader, SkipsWhatAnyoneButRootCouldHavePlanted)
{
    const palisor::testing::TempDir outside;
    const palisor::testing::TestCertificateAuthority trusted("Host store CA");
    const palisor::testing::TestCertificateAuthority planted("Planted CA");
    const unsigned other = palisor::testing::kUnprivilegedId;
    palisor::testing::runInPrivateMounts({"/etc/ssl", "/usr/lib/ssl", "/usr/share/ssl", "/usr/local/ssl"}, [&] {
        palisor::testing::CapturedLog<Logger> log(outside / "log.txt", "DEFAULT");
        ASSERT_TRUE(log.ready());
        fs::create_directories("/etc/ssl/certs/theirs");
        fs::create_directories("/etc/ssl/certs/open");
        writeFile("/etc/ssl/certs/good.pem", trusted.certificatePem());
        fs::create_symlink("good.pem", "/etc/ssl/certs/good-link.pem");
        writeFile("/etc/ssl/certs/theirs/planted.pem", planted.certificatePem());
        // The certificate inside still belongs to root; the owner of the directory alone must be
        // enough to leave it out.
        ASSERT_EQ(::chown("/etc/ssl/certs/theirs", other, other), 0);
        writeFile("/etc/ssl/certs/open/planted.pem", planted.certificatePem());
        ASSERT_EQ(::chmod("/etc/ssl/certs/open", 0777), 0);
        writeFile("/etc/ssl/certs/writable.pem", planted.certificatePem());
        // Mode 0664 adds write permission for the group only, which already has to rule the file
        // out.
        ASSERT_EQ(::chmod("/etc/ssl/certs/writable.pem", 0664), 0);
        writeFile("/etc/ssl/certs/owned.pem", planted.certificatePem());
        ASSERT_EQ(::chown("/etc/ssl/certs/owned.pem", other, other), 0);
        // The link itself and its target file belong to root, so the loader has to notice the
        // foreign directory on the way to the target.
        fs::create_symlink("theirs/planted.pem", "/etc/ssl/certs/link-to-theirs.pem");
        writeFile("/usr/local/ssl/planted.pem", planted.certificatePem());
        ASSERT_EQ(::chown("/usr/local/ssl", other, other), 0);
        writeFile(outside / "shipped.crt", "shipped");

        CertificateLoader loader(outside / "certs.pem");
        loader.addAdditionalFile(outside / "shipped.crt");
        ASSERT_EQ(loader.load(), 0);
        const std::string ca = trusted.certificatePem() + "\n";
        // The certificate appears twice, once for good.pem and once for the link to it.
        EXPECT_EQ(readFile(outside / "certs.pem"), ca + ca + "shipped\n");
        const std::vector<std::string> lines = log.lines();
        for (const std::string path :
             {"/etc/ssl/certs//theirs", "/etc/ssl/certs//open", "/etc/ssl/certs//writable.pem",
              "/etc/ssl/certs//owned.pem", "/etc/ssl/certs//link-to-theirs.pem", "/usr/local/ssl/"}) {
            // The closing quote makes the match exact, so a line about a file inside a skipped
            // directory would not count for the directory itself. The path with the trailing slash
            // is the store's own top directory.
            EXPECT_EQ(linesWith(lines, "Skipping untrusted path '" + path + "'"), 1u) << path << "\n" << log.text();
        }
    });
}

TEST(CertificateLoader, WithoutHostStoresTheBundleHoldsOnlyTheAddedFiles)
{
    palisor::testing::runInPrivateMounts({"/etc/ssl", "/usr/lib/ssl", "/usr/share/ssl", "/usr/local/ssl"}, [] {
        const palisor::testing::TempDir dir;
        writeFile(dir / "extra.crt", "extra");
        writeFile(dir / "empty.crt", "");
        // The old content has 26 bytes and the new one 7, so writing over it without cutting it
        // off would leave a visible rest.
        writeFile(dir / "certs.pem", "an older and longer bundle");
        CertificateLoader loader(dir / "certs.pem");
        loader.addAdditionalFile(dir / "extra.crt");
        loader.addAdditionalFile(dir / "empty.crt");
        ASSERT_EQ(loader.load(), 0);
        // The files appear in the order in which they were added, and the empty one leaves just
        // its newline.
        EXPECT_EQ(readFile(dir / "certs.pem"), "extra\n\n");
    });
}

} // namespace
