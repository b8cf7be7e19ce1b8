// The control server over TLS: certificates made once per suite with the
// openssl command.
#pragma once

#include "ControlServerFixture.h"

#include "CertTestTools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Certificates made once for the TLS cases with the openssl command: the
// gateway's own (self-signed, one with an encrypted key), and three CAs that
// each issued a broker certificate; the gateway trusts the first
// (broker_ca.pem beside its own files), the second bears the same name.
class ControlTlsTest : public ControlServerTest {
protected:
    static void SetUpTestSuite()
    {
        ControlServerTest::SetUpTestSuite();
        char tmpl[] = "/tmp/control_tls_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = new std::string(tmpl);
        const std::string d = *dir + "/";
        const std::string quiet = " >/dev/null 2>&1";
        ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 1 -subj /CN=ctl -keyout " +
                               d + "key.pem -out " + d + "cert.pem" + quiet).c_str()), 0);
        ASSERT_EQ(std::system(("openssl genrsa -aes256 -passout pass:s3cret -out " + d + "enc_key.pem 2048" + quiet).c_str()), 0);
        ASSERT_EQ(std::system(("openssl req -x509 -new -key " + d + "enc_key.pem -passin pass:s3cret -sha256 -days 1 "
                               "-subj /CN=ctl -out " + d + "enc_cert.pem" + quiet).c_str()), 0);
        trusted_dir = new kavri_test::CertTestDir;
        other_dir = new kavri_test::CertTestDir;
        trusted = new kavri_test::OpensslPki(kavri_test::make_openssl_pki(*trusted_dir, "broker", "unused"));
        other = new kavri_test::OpensslPki(kavri_test::make_openssl_pki(*other_dir, "broker", "unused"));
        std::filesystem::copy_file(trusted->ca_cert, d + "broker_ca.pem");
        // A CA under a name of its own and a broker certificate it issued.
        for (const std::string& step :
             {"openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj '/CN=Elsewhere CA' -keyout " + d +
                  "elsewhere_ca.key -out " + d + "elsewhere_ca.pem",
              "openssl req -newkey rsa:2048 -nodes -subj /CN=broker -keyout " + d + "elsewhere.key -out " + d +
                  "elsewhere.csr",
              "openssl x509 -req -days 1 -in " + d + "elsewhere.csr -CA " + d + "elsewhere_ca.pem -CAkey " + d +
                  "elsewhere_ca.key -CAcreateserial -out " + d + "elsewhere.pem"}) {
            const auto r = kavri_test::run_command(step);
            ASSERT_EQ(r.status, 0) << step << ": " << r.output;
        }
        // The certificates are what the cases say, by an independent check.
        const auto trusted_check = kavri_test::run_command("openssl verify -CAfile " + trusted->ca_cert + " " + trusted->leaf_cert);
        ASSERT_EQ(trusted_check.status, 0) << trusted_check.output;
        const auto other_check = kavri_test::run_command("openssl verify -CAfile " + trusted->ca_cert + " " + other->leaf_cert);
        ASSERT_NE(other_check.status, 0) << other_check.output;
    }
    static void TearDownTestSuite()
    {
        std::filesystem::remove_all(*dir);
        delete dir;
        delete trusted;
        delete other;
        delete trusted_dir;
        delete other_dir;
    }

    void SetUp() override
    {
        ControlServerTest::SetUp();
        broker_cert = trusted->leaf_cert;
        broker_key = trusted->leaf_key;
    }

    void use(const std::string& cert, const std::string& key, const std::string& ca, const std::string& path)
    {
        set("TCPControlLinuxExtCert", cert);
        set("TCPControlLinuxExtPriv", key);
        set("TCPControlLinuxExtCA", ca);
        set("TCPControlCertPath", path);
    }

    inline static std::string* dir = nullptr;
    inline static kavri_test::CertTestDir* trusted_dir = nullptr;
    inline static kavri_test::CertTestDir* other_dir = nullptr;
    inline static kavri_test::OpensslPki* trusted = nullptr;
    inline static kavri_test::OpensslPki* other = nullptr;
};
