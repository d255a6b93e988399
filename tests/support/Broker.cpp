/*
 * Runs a real mosquitto broker for a test, from its generated configuration to its end. The
 * constructor writes the configuration and the password, plugin and certificate files it needs
 * into a directory owned by the object; start() then launches the process on them and blocks until
 * its log says that it is running. After stop() or kill() the same object can be started again
 * with the same files, which is how stored sessions survive a restart. The log is the standard
 * error of the current process, so a new process begins a new log.
 */
#include "Broker.h"

#include "PrivateNetwork.h"
#include "Tools.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

void runOrThrow(ProcessOptions options, Clock::duration timeout)
{
    options.input = StandardInput::DevNull;
    // Copied out first, because options is moved from on the next line and the message below still
    // needs the name.
    const std::string program = options.argv.at(0);
    Process process(std::move(options));
    if (process.exitCode(timeout) != 0) {
        throw std::runtime_error(program + " failed: " + process.err().text() +
                                 process.out().text());
    }
}

void runOrThrow(std::vector<std::string> argv, Clock::duration timeout)
{
    ProcessOptions options;
    options.argv = std::move(argv);
    runOrThrow(std::move(options), timeout);
}

namespace {

// The password reaches mosquitto_passwd on its standard input, as a person
// types it, so that it shows on no command line.
void writePasswordFile(const std::string& file, const std::string& user,
                       const std::string& password)
{
    Process passwd(ProcessOptions{{kMosquittoPasswd, "-c", file, user}, {}, StandardInput::Pipe});
    // Sent twice because mosquitto_passwd asks for the password again to confirm it.
    passwd.write(password + "\n" + password + "\n");
    passwd.closeInput();
    if (passwd.exitCode(60s) != 0) {
        throw std::runtime_error("mosquitto_passwd failed: " + passwd.err().text() +
                                 passwd.out().text());
    }
}

}  // namespace

Broker::Broker(BrokerConfig config) : m_config(std::move(config))
{
    std::string text;
    // Started as root, mosquitto switches to an unprivileged user by default, which could not use
    // the files in this directory.
    if (geteuid() == 0) {
        text += "user root\n";
    }
    text += m_config.persistent ? "persistence true\n"
                                  "persistence_location " + m_dir.path() + "/\n"
                                  "queue_qos0_messages true\n"
                                : "persistence false\n";
    // Both start() and log() read standard error, so the log must go there. Settings per listener
    // let the plain port admit anonymous clients while the TLS port demands a password.
    text += "log_dest stderr\n"
            "log_type all\n"
            "per_listener_settings true\n";
    if (m_config.tls || m_config.plainNeedsPassword) {
        writePasswordFile(m_dir.file("passwd"), m_config.user, m_config.password);
    }
    if (m_config.plain) {
        text += "listener " + std::to_string(m_config.plainPort) + " 127.0.0.1\n";
        text += m_config.plainNeedsPassword
                    ? "allow_anonymous false\npassword_file " + m_dir.file("passwd") + "\n"
                    : "allow_anonymous true\n";
        // The default access allows everything and the role takes away this one pattern. The text
        // goes into the JSON as it is, so it must not contain a quote or a backslash.
        if (!m_config.refusedSubscriptions.empty()) {
            // Anonymous clients get a role that may not subscribe there.
            writeFile(m_dir.file("dynsec.json"),
                      "{\"defaultACLAccess\":{\"publishClientSend\":true,"
                      "\"publishClientReceive\":true,\"subscribe\":true,\"unsubscribe\":true},"
                      "\"clients\":[],\"groups\":[{\"groupname\":\"anonymous\",\"roles\":"
                      "[{\"rolename\":\"limited\"}],\"clients\":[]}],\"roles\":[{\"rolename\":"
                      "\"limited\",\"acls\":[{\"acltype\":\"subscribePattern\",\"topic\":\"" +
                          m_config.refusedSubscriptions +
                          "\",\"priority\":0,\"allow\":false}]}],\"anonymousGroup\":\"anonymous\"}\n");
            text += std::string("plugin ") + kDynamicSecurityPlugin + "\nplugin_opt_config_file " +
                    m_dir.file("dynsec.json") + "\n";
        }
    }
    if (m_config.tls) {
        // The script gets the directory as its argument and has to finish before the broker
        // starts, since the files named below come from it.
        ProcessOptions certificates;
        certificates.argv = {"/bin/bash", std::string(kSourceDir) + "/scripts/broker-certs",
                             m_dir.path()};
        if (!m_config.clientKeyPassword.empty()) {
            certificates.environment.emplace_back("CLIENT_KEY_PASSWORD",
                                                  m_config.clientKeyPassword);
        }
        runOrThrow(certificates);
        text += "listener " + std::to_string(kTlsPort) + " 127.0.0.1\n"
                "allow_anonymous false\n"
                "password_file " + m_dir.file("passwd") + "\n"
                "cafile " + m_dir.file("ca.crt") + "\n"
                "certfile " + m_dir.file("server.crt") + "\n"
                "keyfile " + m_dir.file("server.key") + "\n";
        if (m_config.requireClientCertificate) {
            text += "require_certificate true\n";
        }
        if (!m_config.tlsVersion.empty()) {
            text += "tls_version " + m_config.tlsVersion + "\n";
        }
    }
    // extraConfig comes last, so any setting in it that is per listener applies to the last
    // listener written above.
    writeFile(m_dir.file("mosquitto.conf"), text + m_config.extraConfig);
}

Broker::~Broker()
{
    // SIGKILL also ends a broker that is still frozen; a SIGTERM would stay pending until it was
    // resumed.
    kill();
}

void Broker::start()
{
    // waitExit(0s) asks without waiting whether the process has ended. A second start() on a
    // running broker therefore changes nothing, while one that has exited is replaced.
    if (m_process && !m_process->waitExit(0s)) {
        return;
    }
    // 0 marks a listener that is not configured and is passed over below.
    const int ports[] = {m_config.plain ? m_config.plainPort : 0, m_config.tls ? kTlsPort : 0};
    for (const int port : ports) {
        // Checked beforehand so that the message can name the port and tests never talk to some
        // other broker that is listening there.
        if (port != 0 && portListening(port)) {
            throw std::runtime_error(
                "port " + std::to_string(port) + " on 127.0.0.1 is taken by another process" +
                (inPrivateNetwork() ? std::string()
                                    : "; this machine gives the tests no private network "
                                      "namespace, so free the port or allow `unshare -rn`"));
        }
    }
    m_process = std::make_unique<Process>(
        ProcessOptions{{kMosquitto, "-c", m_dir.file("mosquitto.conf")}, {}, StandardInput::DevNull});
    if (!m_process->err().waitFor("mosquitto version .* running", 10s)) {
        throw std::runtime_error("the broker did not start: " + m_process->out().text() +
                                 m_process->err().text());
    }
}

void Broker::kill()
{
    if (m_process) {
        m_process->signal(SIGKILL);
        m_process->waitExit(10s);
    }
}

void Broker::stop()
{
    if (m_process) {
        // On SIGTERM mosquitto shuts down in order and saves its persistent data; after kill() the
        // latest changes may be missing.
        m_process->signal(SIGTERM);
        m_process->waitExit(10s);
    }
}

void Broker::freeze()
{
    if (m_process) {
        // The connections stay open but nothing answers, so clients see silence and not a closed
        // socket.
        m_process->signal(SIGSTOP);
    }
}

void Broker::thaw()
{
    if (m_process) {
        m_process->signal(SIGCONT);
    }
}

const LineLog& Broker::log() const
{
    // Before the first start() there is no process, and the empty log lets callers search without
    // a check. Do not keep the reference across a start() that launches a new process.
    return m_process ? m_process->err() : m_empty;
}

}  // namespace testsupport
