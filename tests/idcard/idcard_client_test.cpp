#include "idcard/idcard_client.h"
#include "idcard/result_codes.h"

#include "common/base64.h"
#include "support/closed_port.h"
#include "support/idcard_sim_fixture.h"

#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillor {
namespace {

using idcardtest::TIdCardSimulator;

const std::string kNoSig = "Не удалось получить выработанную подпись";

TEST(IdCardResultCodes, TableHoldsEveryRowWithTheTellingMessages)
{
    EXPECT_EQ(IdCardResultTable().size(), 78u);
    const std::pair<int, std::string> telling[] = {
        {-1, "Неверный PIN 2"},
        {1, "Нет карты"},
        {100, "Не удалось инициализировать TLS-соединение"},
        {201, "Ошибка получения структуры EVP_MD"},
        {801, "Не получена команда на инициализацию"},
        {802, "Пароль заблокирован навсегда"},
        {804, "Отменен ввод пароля"},
        {805, "Пароль заблокирован"},
        {806, "Отменен выбор СОК"},
        {903, "ЭЦП вычислена позже, чем 300\xC2\xA0с"},
        {904, "Нет подписанных данных"},
        {905, "Формат ЭЦП некорректен"},
        {919, "Не удалось загрузить CRL"},
        {922, "Не удалось загрузить CRL"},
        {926, "Не удалось загрузить CRL"},
        {931, "Некорректный пароль"},
        {934, "Не удалось выработать ЭЦП"},
        {940, "Не удалось найти роль в СОК"},
        {943, "Не удалось найти роль в СОК"},
        {953, "Идентификационная карта (КТА) не подключена"},
        {25538, "Неверный PIN 1"},
    };
    for (const auto& [code, message] : telling) {
        EXPECT_EQ(IdCardResultMessage(code), message) << code;
    }
    // Codes that share a row share its message.
    const std::vector<std::vector<int>> shared
        = {{208, 939}, {212, 213}, {902, 906}, {908, 909, 917}, {916, 937}, {928, 929}, {946, 947}};
    for (const auto& group : shared) {
        for (const int code : group) {
            EXPECT_EQ(IdCardResultMessage(code), IdCardResultMessage(group.front())) << code;
        }
    }
}

TEST(IdCardResultCodes, EveryListedCodeHasItsOwnTextAndTheGapsAreUnknown)
{
    int listed = 0;
    for (int code = -2; code <= 1000; ++code) {
        const std::string message = IdCardResultMessage(code);
        if (message.rfind("Неизвестная ошибка, код ", 0) != 0) {
            ++listed;
        }
    }
    // -1, 1, 100, 201-219, 801-809, 900-963 (25538 lies above the scanned range)
    EXPECT_EQ(listed, 1 + 1 + 1 + 19 + 9 + 64);
    for (const int code : {0, 2, 99, 101, 200, 220, 800, 810, 899, 964, 25537, 25539, 36864}) {
        EXPECT_EQ(IdCardResultMessage(code), "Неизвестная ошибка, код " + std::to_string(code));
    }
}

// How the service's answer body is read, independent of the transport.
TEST(IdCardAnswer, ResultCodesAndSignature)
{
    struct TCase {
        std::string Answer;
        std::string SignatureOrError; // the "sig" text on success, else the expected message
        bool Success;
    };
    const TCase cases[] = {
        {R"({"error":36864,"sig":"MIIB\/+=="})", "MIIB/+==", true},
        {R"({"error":"36864","sig":"c2ln","extra":[1,2]})", "c2ln", true},
        {R"({"sig":"c2ln","error":36864.0})", "c2ln", true},
        {R"({"error":36864})", kNoSig, false},
        {R"({"error":36864,"sig":null})", kNoSig, false},
        {R"({"error":36864,"sig":""})", kNoSig, false},
        {R"({"error":931})", "Некорректный пароль", false},
        {R"({"error":"931"})", "Некорректный пароль", false},
        {R"({"error":25538})", "Неверный PIN 1", false},
        {R"({"error":-1,"sig":"c2ln"})", "Неверный PIN 2", false},
        {R"({"error":null})", "Неизвестная ошибка, код -99", false},
        {R"({"sig":"c2ln"})", "Неизвестная ошибка, код -99", false},
        {R"({"error":5})", "Неизвестная ошибка, код 5", false},
        {R"({"error":"abc"})", "'abc' is not a valid integer value", false},
        {R"({"error":1.5})", "'1.5' is not a valid integer value", false},
        {R"({"error":true})", "'true' is not a valid integer value", false},
        {R"({"error":4294967296})", "'4294967296' is not a valid integer value", false},
        {"", kNoSig, false},
        {"not json", kNoSig, false},
        {R"([36864])", kNoSig, false},
        {R"({"error":36864,"sig":"abc")", kNoSig, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Answer);
        if (c.Success) {
            EXPECT_EQ(ParseIdCardAnswer(c.Answer), c.SignatureOrError);
        } else {
            try {
                ParseIdCardAnswer(c.Answer);
                ADD_FAILURE() << "no failure";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), c.SignatureOrError);
            }
        }
    }
}

class IdCardClient : public idcardtest::TIdCardSimTest {
protected:
    // Signs and returns the failure text, or "" on success.
    static std::string SignFailure(const std::string& data, std::string& signature)
    {
        try {
            SignStringWithIdCard(data, signature, m_sim->Url());
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
};

TEST_F(IdCardClient, OnePostPerSignatureWithTheDataAsJsonAndAVerifiableSignature)
{
    const std::string content("line 1\nline 2\r\n\x00\xff\x80 end", 21);
    const std::string data = Base64Encode(content);
    std::string signature;
    ASSERT_EQ(SignFailure(data, signature), "");

    const auto der = Base64Decode(signature);
    ASSERT_TRUE(der.has_value());
    EXPECT_TRUE(idcardtest::OpensslVerifiesDetached(*der, content, m_sim->CertFile()));
    EXPECT_FALSE(idcardtest::OpensslVerifiesDetached(*der, content + "x", m_sim->CertFile()));

    const auto requests = nlohmann::json::parse(m_sim->Requests());
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/sign_kta_cms");
    EXPECT_EQ(request["version"], "HTTP/1.1");
    std::string contentType;
    for (const auto& header : request["headers"]) {
        if (header[0].get<std::string>() == "Content-Type") {
            contentType = header[1];
        }
        EXPECT_NE(header[0], "Expect");
    }
    EXPECT_EQ(contentType, "application/json; charset=utf-8");
    const std::string body = *Base64Decode(request["body_b64"].get<std::string>());
    EXPECT_NE(body.rfind("\xEF\xBB\xBF", 0), 0u) << "no byte-order mark";
    EXPECT_EQ(nlohmann::json::parse(body), nlohmann::json({{"data", data}}));
}

TEST_F(IdCardClient, ServiceAnswersAndStatuses)
{
    struct TCase {
        const char* Behaviour;
        std::string Failure; // "" = success
    };
    const TCase cases[] = {
        {R"({"error":36864})", ""},
        {R"({"error":"36864"})", ""},
        {R"({"error":36864,"sig":false})", kNoSig},
        {R"({"status":400,"error":931})", "Некорректный пароль"},
        {R"({"error":25538})", "Неверный PIN 1"},
        {R"({"error":-1})", "Неверный PIN 2"},
        {R"({"status":400,"error":922})", "Не удалось загрузить CRL"},
        {R"({"error":942})", "Не удалось найти роль в СОК"},
        {R"({"error":null})", "Неизвестная ошибка, код -99"},
        {R"({"omit_error":true})", "Неизвестная ошибка, код -99"},
        {R"({"error":5})", "Неизвестная ошибка, код 5"},
        {R"({"status":500,"error":931})", kNoSig},
        {R"({"status":404,"error":931})", kNoSig},
        {R"({"body":""})", kNoSig},
        {R"({"status":400,"body":""})", kNoSig},
    };
    const std::string content = "payload";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Behaviour);
        m_sim->Configure(c.Behaviour);
        std::string signature = "stale";
        const std::string failure = SignFailure(Base64Encode(content), signature);
        EXPECT_EQ(failure, c.Failure);
        if (c.Failure.empty()) {
            const auto der = Base64Decode(signature);
            ASSERT_TRUE(der.has_value());
            EXPECT_TRUE(idcardtest::OpensslVerifiesDetached(*der, content, m_sim->CertFile()));
        } else {
            EXPECT_EQ(signature, "");
        }
    }
}

TEST_F(IdCardClient, RequestsDoNotWaitForEachOther)
{
    m_sim->Configure(R"({"hold":true})");
    auto sign = [](std::string content) {
        std::string signature;
        SignStringWithIdCard(Base64Encode(content), signature, m_sim->Url());
        return signature;
    };
    auto first = std::async(std::launch::async, sign, "first");
    auto second = std::async(std::launch::async, sign, "second");
    // Both requests reach the service while neither has been answered.
    const bool bothInFlight = m_sim->WaitForInFlight(2);
    m_sim->release();
    EXPECT_TRUE(bothInFlight);
    EXPECT_TRUE(idcardtest::OpensslVerifiesDetached(
        *Base64Decode(first.get()), "first", m_sim->CertFile()));
    EXPECT_TRUE(idcardtest::OpensslVerifiesDetached(
        *Base64Decode(second.get()), "second", m_sim->CertFile()));
}

TEST(IdCardTransport, ServiceThatDoesNotListenFailsWithTheClientsText)
{
    const quillor::test::TClosedPort closed;
    const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/sign_kta_cms";
    std::string signature = "stale";
    try {
        SignStringWithIdCard("ZGF0YQ==", signature, url);
        FAIL() << "no failure";
    } catch (const EIdCardTransportError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find(url), std::string::npos) << text;
        EXPECT_NE(text.find("onnect"), std::string::npos) << text;
    }
    EXPECT_EQ(signature, "");
}

TEST(IdCardTransport, ManagerSendsTheMemberBeforeTheFirstColon)
{
    TIdCardSimulator sim;
    TIdCardPostRequestManager manager(sim.Url());
    std::string response;
    manager.SendRequestAndReceiveResponse("data:a:b", response);
    EXPECT_EQ(nlohmann::json::parse(manager.Json()), nlohmann::json({{"data", "a:b"}}));
    // "a:b" is no Base64: the simulator refuses it with its own code and status 400.
    EXPECT_EQ(nlohmann::json::parse(response), nlohmann::json({{"error", 956}}));
}

} // namespace
} // namespace quillor
