/*
 * Builds the certificates by running openssl through the shell, with keys, requests,
 * configurations and one shared log all in the temporary folder. The constructor fixes the order:
 * the "ca" pair must exist before makeServer signs with it, and before its copy is filed under its
 * subject hash. The first command that fails ends construction with an exception.
 */
#include "support/TlsFixtures.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>

namespace kelvo_test {

namespace {

// Runs a shell command; its output goes to `log` and into the exception.
void run(const std::string& command, const std::string& log) {
    // The log is appended to, so the exception text also carries the output of earlier commands. A
    // shell that could not be started or was killed by a signal counts as a failure too.
    const int status = std::system((command + " >>" + log + " 2>&1").c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("failed: " + command + "\n" + readFile(log));
}

}  // namespace

TlsFixtures::TlsFixtures() {
    makeCa("ca", "/CN=Kelvo Test CA");
    makeCa("other-ca", "/CN=Kelvo Other Test CA");
    makeServer("server", "/CN=localhost", "DNS:localhost,IP:127.0.0.1");
    makeServer("wrong", "/CN=wrong.example", "DNS:wrong.example");

    // A CA directory is searched by subject hash: <hash>.0.
    mkdir(caDirectory().c_str(), 0755);
    const std::string log = dir_.file("openssl.log");
    run("cp " + caBundle() + " " + caDirectory() + "/$(openssl x509 -hash -noout -in " +
            caBundle() + ").0",
        log);
}

void TlsFixtures::makeCa(const std::string& name, const std::string& subject) {
    const std::string config = dir_.file(name + ".cnf");
    writeFile(config,
              "[req]\n"
              "distinguished_name = dn\n"
              "x509_extensions = ca\n"
              "[dn]\n"
              "[ca]\n"
              "basicConstraints = critical, CA:TRUE\n"
              "keyUsage = critical, keyCertSign, cRLSign\n"
              "subjectKeyIdentifier = hash\n");
    // The subject comes from -subj, which is why the [dn] section stays empty. -nodes leaves the
    // key unencrypted, so later commands can sign without a passphrase prompt.
    run("openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -config " + config + " -subj '" + subject + "' -keyout " + dir_.file(name + ".key") +
            " -out " + dir_.file(name + ".pem"),
        dir_.file("openssl.log"));
}

void TlsFixtures::makeServer(const std::string& name, const std::string& subject,
                             const std::string& altNames) {
    const std::string config = dir_.file(name + ".cnf");
    writeFile(config,
              "[req]\n"
              "distinguished_name = dn\n"
              "[dn]\n"
              "[server]\n"
              "basicConstraints = critical, CA:FALSE\n"
              "keyUsage = critical, digitalSignature\n"
              "extendedKeyUsage = serverAuth\n"
              "subjectAltName = " + altNames + "\n");
    const std::string log = dir_.file("openssl.log");
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -config " +
            config + " -subj '" + subject + "' -keyout " + dir_.file(name + ".key") + " -out " +
            dir_.file(name + ".csr"),
        log);
    // The extensions are added here, at signing, from the [server] section; the request does not
    // carry them. The serial derives from the name's length, "server" giving 6007 and "wrong"
    // 5007, so another certificate from this CA needs a name of a different length to keep serials
    // unique.
    run("openssl x509 -req -days 2 -in " + dir_.file(name + ".csr") + " -CA " + caBundle() +
            " -CAkey " + dir_.file("ca.key") + " -set_serial " +
            std::to_string(name.size() * 1000 + 7) + " -extfile " + config +
            " -extensions server -out " + dir_.file(name + ".pem"),
        log);
}

}  // namespace kelvo_test
