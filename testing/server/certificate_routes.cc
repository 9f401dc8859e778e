/*
 * Stands in for the server's certificate API on a TestServer: a manifest of granted rows, artifact
 * downloads, issuance requests that complete after scripted polls, and denials. All data sits in
 * one State behind a mutex. The routes object owns that State through a shared_ptr, while every
 * handler holds only a weak_ptr, so a request arriving after the routes object is destroyed gets a
 * 503 instead of touching freed state. The setters script answers and faults, and the counters and
 * recorded requests let a test check what the agent sent. Names are matched without regard to case
 * through Lower, and generated material gets its time from NextStamp.
 */
#include "testing/server/certificate_routes.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "testing/server/test_guid.h"

namespace Varnel::Testing {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::sys_seconds;

// kDays is indexed by weekday::c_encoding (Sunday is 0), kMonths by month number minus one;
// ParseHttpDate searches kMonths too.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits the time into whole days and a time of day. For example, sys_seconds 0 gives "Thu, 01 Jan
// 1970 00:00:00 GMT".
std::string HttpDate(sys_seconds time) {
  using namespace std::chrono;
  auto day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss clock{time - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday{day}.c_encoding()],
                static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return buffer;
}

// IMF-fixdate only, which is what the agent sends.
std::optional<sys_seconds> ParseHttpDate(std::string_view text) {
  char day_name[4] = {}, month_name[4] = {};
  int day = 0, year = 0, h = 0, m = 0, s = 0;
  std::string copy(text);
  // All seven fields must convert. The weekday name is read only to skip it; the date comes from
  // day, month and year alone.
  if (std::sscanf(copy.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT", day_name, &day, month_name, &year, &h, &m, &s) != 7) {
    return std::nullopt;
  }
  auto month = std::find_if(std::begin(kMonths), std::end(kMonths),
                            [&](const char* name) { return std::string_view(name) == month_name; });
  // The month name must match a kMonths entry exactly, case included.
  if (month == std::end(kMonths)) return std::nullopt;
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month - std::begin(kMonths) + 1)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // Rejects dates that do not exist, such as 31 Feb.
  if (!date.ok()) return std::nullopt;
  // For example, "Thu, 01 Jan 1970 00:00:10 GMT" gives sys_seconds 10, which equals a stamp of 10
  // and so passes the If-Modified-Since test in Download.
  return sys_days(date) + hours(h) + minutes(m) + seconds(s);
}

// Each %XX becomes the byte with that hex value, for example "a%2Eb" becomes "a.b"; other
// characters, '+' included, are copied unchanged.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A request id without braces or parentheses, lower case.
std::string CanonicalId(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '{' || c == '}' || c == '(' || c == ')') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// The same certificates with 76-character lines and CR LF line ends.
std::string Rewrap(const std::string& pem) {
  std::string out;
  std::size_t position = 0;
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (;;) {
    std::size_t begin = pem.find(kBegin, position);
    if (begin == std::string::npos) break;
    std::size_t end = pem.find(kEnd, begin);
    std::string base64;
    for (std::size_t i = begin + kBegin.size(); i < end; ++i) {
      if (pem[i] != '\n' && pem[i] != '\r') base64 += pem[i];
    }
    out += std::string(kBegin) + "\r\n";
    for (std::size_t i = 0; i < base64.size(); i += 76) out += base64.substr(i, 76) + "\r\n";
    out += std::string(kEnd) + "\r\n";
    // Moves past this END marker so the next search finds the following certificate.
    position = end + kEnd.size();
  }
  return out;
}

}  // namespace

// Everything the handlers and setters share; the handlers and the mutating setters touch it only
// while holding `mutex`.
struct TestCertificateRoutes::State {
  explicit State(TestKeyType type)
      : key_type(type),
        root(TestCertificateAuthority::CreateRoot("Varnel Test Certificates Root")),
        issuing(root.CreateIntermediate("Varnel Test Issuing CA")) {}

  // One issuance keyed by request id in `requests`. `polls` counts the polls so far and picks the
  // next status; `completed` makes sure material is made only once.
  struct Request {
    std::string primary_dns_name;
    std::size_t polls = 0;
    bool completed = false;
    std::string csr_pem;  // a key generated on the agent; empty: on the server
  };

  mutable std::mutex mutex;
  // Cleared by the destructor; after that Download answers 503 for a handler that still holds the
  // State.
  bool alive = true;
  TestKeyType key_type;
  TestCertificateAuthority root;
  TestCertificateAuthority issuing;
  std::vector<TestGrantedCertificate> rows;
  // Indices shift when rows are erased, so Revoke rebuilds this map through IndexRows.
  std::map<std::string, std::size_t> row_of_name;  // lower-cased name to its index in `rows`
  std::map<std::string, TestCertificateMaterial> material;  // by lower-case name
  // Checked in Download before any material lookup, so a forced answer also applies to names that
  // have no material or row.
  std::map<std::string, TestResponse> artifact_response;  // "name|type"
  // Grant and Revoke raise it; the manifest ETag is "v" followed by this number, so any grant or
  // revoke changes the ETag.
  long manifest_version = 1;
  std::optional<TestResponse> manifest_response;
  bool send_etag = true;
  bool weak_etag = false;
  bool ignore_if_modified_since = false;
  int downloads = 0;
  int not_modified = 0;
  // The nth poll of a request gets entry n, and the last entry repeats once the polls run past the
  // end; an empty list answers "pending" to every poll.
  std::vector<std::string> poll_statuses{"issued"};
  std::optional<TestResponse> issue_response;
  bool omit_request_id = false;
  std::map<std::string, Request> requests;
  std::vector<TestIssueRequest> issue_requests;
  std::vector<TestIssueDenial> denials;
  int poll_count = 0;
  // Starts at the epoch, so the first NextStamp returns the floor of 24 hours before now.
  sys_seconds last_stamp{};

  // Caller holds the mutex. Strictly increasing from a day in the past, so
  // many stamps within one second never lie in the agent's future (which it
  // would refuse as a file time).
  sys_seconds NextStamp() {
    auto past = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(24);
    // With now at 10:00:00.5 on day D, `past` is 10:00:00 on D-1. The first call returns that, and
    // a second call within the same second returns 10:00:01 on D-1.
    last_stamp = std::max(past, last_stamp + std::chrono::seconds(1));
    return last_stamp;
  }

  // The key is generated on the server side. The material replaces any earlier material for the
  // name, so each call yields a new certificate with a later stamp. The chain holds only the
  // issuing CA, and fullchain is the certificate followed by that chain.
  void MakeMaterial(const std::string& name) {
    TestCertificateOptions options = TestCertificateOptions::Server(name, {name});
    options.key_type = key_type;
    TestCredential credential = issuing.Issue(options);
    TestCertificateMaterial m;
    m.cert = credential.certificate_pem;
    m.chain = issuing.CertificatePem();
    m.fullchain = m.cert + m.chain;
    m.privkey = credential.private_key_pem;
    m.last_modified = NextStamp();
    material[Lower(name)] = std::move(m);
  }

  // A certificate for the agent's own key: no private key is served.
  void MakeMaterialForCsr(const std::string& name, const std::string& csr_pem, const std::vector<std::string>& sans) {
    TestCertificateMaterial m;
    // SANs come from the granted row's dns_names, or just the name when the caller passes none.
    m.cert = issuing.SignCsr(csr_pem, TestCertificateOptions::Server(name, sans.empty() ? std::vector<std::string>{name} : sans));
    m.chain = issuing.CertificatePem();
    m.fullchain = m.cert + m.chain;
    m.last_modified = NextStamp();
    material[Lower(name)] = std::move(m);
  }

  // Returns a pointer into `rows`, which is only valid until `rows` is next resized; the caller
  // holds the mutex.
  TestGrantedCertificate* FindRow(std::string_view name) {
    auto it = row_of_name.find(Lower(name));
    return it == row_of_name.end() ? nullptr : &rows[it->second];
  }

  void IndexRows() {
    row_of_name.clear();
    // try_emplace keeps the first row when two names differ only in case.
    for (std::size_t i = 0; i < rows.size(); ++i) row_of_name.try_emplace(Lower(rows[i].primary_dns_name), i);
  }

  // One object per row, in grant order. The optional string fields are left out when empty, while
  // the flags always appear. ordered_json keeps the keys in insertion order.
  std::string ManifestJson() const {
    Json list = Json::array();
    for (const auto& row : rows) {
      Json item;
      item["primary_dns_name"] = row.primary_dns_name;
      item["allowed_actions"] = {{"download", row.allow_download}, {"issue", row.allow_issue}, {"renew", row.allow_renew}};
      item["is_expiring_soon"] = row.is_expiring_soon;
      item["issuance_in_progress"] = row.issuance_in_progress;
      if (!row.request_id.empty()) item["request_id"] = row.request_id;
      if (!row.key_source.empty()) item["key_source"] = row.key_source;
      if (!row.key_custody.empty()) item["key_custody"] = row.key_custody;
      if (!row.key_algorithm.empty()) item["key_algorithm"] = row.key_algorithm;
      item["replacement_required"] = row.replacement_required;
      item["rekey_required"] = row.rekey_required;
      list.push_back(std::move(item));
    }
    return list.dump();
  }

  // Checks run in this order: alive, forced answer, material plus a granted row, download type,
  // If-Modified-Since, and only then the body. A revoked name therefore gets a 404 even though its
  // material remains.
  TestResponse Download(const std::string& name, const TestRequest& request) {
    auto type = request.QueryValue("type").value_or("");
    std::lock_guard lock(mutex);
    if (!alive) return TestResponse::Error(503, "gone");
    auto forced = artifact_response.find(Lower(name) + "|" + Lower(type));
    if (forced != artifact_response.end()) return forced->second;
    auto it = material.find(Lower(name));
    if (it == material.end() || FindRow(name) == nullptr) return TestResponse::Error(404, "Certificate not found.");
    const TestCertificateMaterial& m = it->second;
    std::string body;
    if (type == "cert") body = m.cert;
    else if (type == "chain") body = m.chain;
    else if (type == "fullchain") body = m.fullchain;
    else if (type == "privkey") body = m.privkey;
    else if (type == "concat" || type == "pem-bundle") body = m.privkey + m.fullchain;
    else return TestResponse::Error(400, "Unknown download type.");
    if (!ignore_if_modified_since) {
      if (auto header = request.Header("If-Modified-Since")) {
        auto since = ParseHttpDate(*header);
        // Stamps are whole seconds, so a client that echoes back the Last-Modified it was sent
        // gets a 304 until the material is stamped again.
        if (since && *since >= m.last_modified) {
          ++not_modified;
          TestResponse answer = TestResponse::Empty(304);
          // A 304 carries no body, so no content type is sent with it.
          answer.content_type.clear();
          return answer;
        }
      }
    }
    // Only 200 answers are counted here; 304s go to `not_modified`, and forced answers are counted
    // in neither.
    ++downloads;
    TestResponse answer = TestResponse::Text(200, std::move(body), "application/x-pem-file");
    answer.headers.emplace_back("Last-Modified", HttpDate(m.last_modified));
    return answer;
  }
};

TestCertificateRoutes::TestCertificateRoutes(TestServer& server, TestKeyType key_type)
    : server_(server), state_(std::make_shared<State>(key_type)) {
  // The handlers capture only this weak pointer, so they never keep the State alive once the
  // routes object is gone.
  std::weak_ptr<State> weak = state_;
  auto gone = [] { return TestResponse::Error(503, "The certificate routes are gone."); };

  server_.AddRoute("GET", "/clients/me/certificates", [weak, gone](const TestRequest& request) {
    auto state = weak.lock();
    if (!state) return gone();
    std::lock_guard lock(state->mutex);
    // A scripted manifest answer is returned as is, and it bypasses the ETag handling too.
    if (state->manifest_response) return *state->manifest_response;
    std::string opaque = "\"v" + std::to_string(state->manifest_version) + "\"";
    std::string etag = state->weak_etag ? "W/" + opaque : opaque;
    if (state->send_etag) {
      // If-None-Match compares weakly: a "W/" prefix on either side is ignored.
      auto match = request.Header("If-None-Match");
      // For example, an If-None-Match of W/"v3" becomes "v3" and matches when the version is 3.
      // The 304 then carries the ETag in the form that weak_etag selects.
      if (match && match->rfind("W/", 0) == 0) match->erase(0, 2);
      if (match && *match == opaque) {
        TestResponse answer = TestResponse::Empty(304);
        answer.content_type.clear();
        answer.headers.emplace_back("ETag", etag);
        return answer;
      }
    }
    TestResponse answer = TestResponse::Json(200, state->ManifestJson());
    if (state->send_etag) answer.headers.emplace_back("ETag", etag);
    return answer;
  });
  server_.AddRoute("GET", "/certificates/{name}/download", [weak, gone](const TestRequest& request) {
    auto state = weak.lock();
    if (!state) return gone();
    // The name is percent-decoded before the lookup, so "%2A.example.test" finds "*.example.test".
    return state->Download(PercentDecode(request.params.at("name")), request);
  });
  server_.AddRoute("GET", "/certificates/requests/{id}/download", [weak, gone](const TestRequest& request) {
    auto state = weak.lock();
    if (!state) return gone();
    std::string name;
    {
      std::lock_guard lock(state->mutex);
      for (const auto& row : state->rows) {
        // Ids are compared after CanonicalId; when several rows match, the last one wins.
        if (!row.request_id.empty() && CanonicalId(row.request_id) == CanonicalId(request.params.at("id"))) {
          name = row.primary_dns_name;
        }
      }
    }
    // The lock is released before Download, which takes the same non-recursive mutex again itself.
    if (name.empty()) return TestResponse::Error(404, "Request not found.");
    return state->Download(name, request);
  });
  server_.AddRoute("GET", "/certificates/{name}", [weak, gone](const TestRequest& request) {
    auto state = weak.lock();
    if (!state) return gone();
    std::string name = PercentDecode(request.params.at("name"));
    std::lock_guard lock(state->mutex);
    const TestGrantedCertificate* row = state->FindRow(name);
    if (row == nullptr) return TestResponse::Error(404, "Certificate not found.");
    Json detail;
    detail["primary_dns_name"] = row->primary_dns_name;
    detail["dns_names"] = row->dns_names.empty() ? std::vector<std::string>{row->primary_dns_name} : row->dns_names;
    if (!row->key_source.empty()) detail["key_source"] = row->key_source;
    if (!row->key_custody.empty()) detail["key_custody"] = row->key_custody;
    return TestResponse::Json(200, detail.dump());
  });
  server_.AddRoute("POST", "/certificates/requests", [weak, gone](const TestRequest& request) {
    auto state = weak.lock();
    if (!state) return gone();
    // Parsing does not throw: a body that is not valid JSON or not an object still gets recorded,
    // with only the raw body and the signature flag filled in.
    Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(state->mutex);
    TestIssueRequest record;
    record.body = request.body;
    record.signature_verified = request.signature && request.signature->verified;
    if (body.is_object()) {
      record.primary_dns_name = body.value("primary_dns_name", "");
      record.generate_key_on_server = body.value("generate_key_on_server", false);
      // True when csr_pem is missing or null. A csr_pem that is neither a string nor null leaves
      // both this flag false and csr_pem empty.
      record.csr_pem_is_null = !body.contains("csr_pem") || body["csr_pem"].is_null();
      if (!record.csr_pem_is_null && body["csr_pem"].is_string()) record.csr_pem = body["csr_pem"].get<std::string>();
      record.key_algorithm = body.value("key_algorithm", "");
    }
    // With a scripted answer the request is recorded without an id, and no pending entry is made,
    // so it can never be polled.
    if (state->issue_response) {
      state->issue_requests.push_back(record);
      return *state->issue_response;
    }
    record.request_id = NewTestGuid();
    State::Request pending;
    pending.primary_dns_name = record.primary_dns_name;
    pending.csr_pem = record.csr_pem;
    // An empty csr_pem here makes the completing poll generate the key on the server.
    state->requests[record.request_id] = pending;
    state->issue_requests.push_back(record);
    // The pending entry exists even when the id is left out of the answer.
    if (state->omit_request_id) return TestResponse::Json(202, "{}");
    return TestResponse::Json(202, Json{{"request_id", record.request_id}}.dump());
  });
  server_.AddRoute("GET", "/certificates/requests/{id}", [weak, gone](const TestRequest& request) {
    auto state = weak.lock();
    if (!state) return gone();
    std::lock_guard lock(state->mutex);
    ++state->poll_count;
    // Looked up by the exact id, unlike the download-by-id route, which canonicalises the id
    // first.
    auto it = state->requests.find(request.params.at("id"));
    if (it == state->requests.end()) return TestResponse::Error(404, "Request not found.");
    auto& pending = it->second;
    const auto& statuses = state->poll_statuses;
    // With statuses {"pending", "issued"}, poll 0 answers pending and poll 1 and every later poll
    // answer issued; std::min holds the index at the last entry.
    std::string status = statuses.empty() ? "pending" : statuses[std::min(pending.polls, statuses.size() - 1)];
    ++pending.polls;
    // Material is made on the first "issued" poll only, so later polls do not change the
    // certificate or its stamp.
    if (status == "issued" && !pending.completed) {
      pending.completed = true;
      if (pending.csr_pem.empty()) {
        state->MakeMaterial(pending.primary_dns_name);
      } else {
        const TestGrantedCertificate* row = state->FindRow(pending.primary_dns_name);
        state->MakeMaterialForCsr(pending.primary_dns_name, pending.csr_pem,
                                  row != nullptr ? row->dns_names : std::vector<std::string>{});
      }
    }
    return TestResponse::Json(200, Json{{"request_id", it->first}, {"status", status}}.dump());
  });
  server_.AddRoute("POST", "/certificates/requests/agent-denied", [weak, gone](const TestRequest& request) {
    auto state = weak.lock();
    if (!state) return gone();
    Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard lock(state->mutex);
    TestIssueDenial denial;
    if (body.is_object()) {
      denial.primary_dns_name = body.value("primary_dns_name", "");
      denial.deny_reason = body.value("deny_reason", "");
    }
    state->denials.push_back(denial);
    // The returned id is never added to `requests`, so polling it answers 404.
    return TestResponse::Json(200, Json{{"request_id", NewTestGuid()}}.dump());
  });
}

// A handler that already holds the State may still run; Download then answers 503. Once state_ is
// released, handlers fail to lock the weak pointer and answer through `gone`.
TestCertificateRoutes::~TestCertificateRoutes() {
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
}

// Material is made only if none exists, so granting a name again keeps its certificate and stamp.
// An existing row with the same case-insensitive name is replaced. The version rises even when the
// row did not change.
void TestCertificateRoutes::Grant(TestGrantedCertificate row) {
  std::lock_guard lock(state_->mutex);
  if (state_->material.count(Lower(row.primary_dns_name)) == 0) state_->MakeMaterial(row.primary_dns_name);
  if (TestGrantedCertificate* existing = state_->FindRow(row.primary_dns_name)) {
    *existing = std::move(row);
  } else {
    state_->row_of_name.try_emplace(Lower(row.primary_dns_name), state_->rows.size());
    state_->rows.push_back(std::move(row));
  }
  ++state_->manifest_version;
}

// For example, count 3 with domain "x.test" grants cert-0.x.test, cert-1.x.test and cert-2.x.test,
// raising the manifest version three times.
void TestCertificateRoutes::GrantMany(std::size_t count, std::string_view domain) {
  for (std::size_t i = 0; i < count; ++i) {
    TestGrantedCertificate row;
    row.primary_dns_name = "cert-" + std::to_string(i) + "." + std::string(domain);
    Grant(std::move(row));
  }
}

// Removes every row whose name matches regardless of case. The material stays, but Download
// answers 404 because no row is found.
void TestCertificateRoutes::Revoke(std::string_view primary_dns_name) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->rows, [&](const auto& row) { return Lower(row.primary_dns_name) == Lower(primary_dns_name); });
  state_->IndexRows();
  ++state_->manifest_version;
}

std::vector<TestGrantedCertificate> TestCertificateRoutes::Rows() const {
  std::lock_guard lock(state_->mutex);
  return state_->rows;
}

// Returned without the quotes the manifest route puts around it: "v2" here, sent as "\"v2\"".
std::string TestCertificateRoutes::ManifestEtag() const {
  std::lock_guard lock(state_->mutex);
  return "v" + std::to_string(state_->manifest_version);
}

void TestCertificateRoutes::SetManifestResponse(std::optional<TestResponse> response) {
  std::lock_guard lock(state_->mutex);
  state_->manifest_response = std::move(response);
}

void TestCertificateRoutes::SetSendManifestEtag(bool send) {
  std::lock_guard lock(state_->mutex);
  state_->send_etag = send;
}

void TestCertificateRoutes::SetWeakManifestEtag(bool weak) {
  std::lock_guard lock(state_->mutex);
  state_->weak_etag = weak;
}

// Makes new material even for a name that was never granted, and leaves the manifest version as it
// is.
void TestCertificateRoutes::Reissue(std::string_view primary_dns_name) {
  std::lock_guard lock(state_->mutex);
  state_->MakeMaterial(std::string(primary_dns_name));
}

// The chain and fullchain are rewrapped, and since fullchain contains the leaf, its copy of the
// leaf is rewrapped too; cert itself is unchanged. The new stamp makes If-Modified-Since clients
// download again. at() throws when the name has no material.
void TestCertificateRoutes::RewrapChain(std::string_view primary_dns_name) {
  std::lock_guard lock(state_->mutex);
  auto& m = state_->material.at(Lower(primary_dns_name));
  m.chain = Rewrap(m.chain);
  m.fullchain = Rewrap(m.fullchain);
  m.last_modified = state_->NextStamp();
}

// Taken as given, last_modified included; NextStamp is not used, so the stamp can go backwards.
void TestCertificateRoutes::SetMaterial(std::string_view primary_dns_name, TestCertificateMaterial material) {
  std::lock_guard lock(state_->mutex);
  state_->material[Lower(primary_dns_name)] = std::move(material);
}

TestCertificateMaterial TestCertificateRoutes::Material(std::string_view primary_dns_name) const {
  std::lock_guard lock(state_->mutex);
  return state_->material.at(Lower(primary_dns_name));
}

void TestCertificateRoutes::SetArtifactStatus(std::string_view primary_dns_name, std::string_view type, int status) {
  SetArtifactResponse(primary_dns_name, type, TestResponse::Empty(status));
}

void TestCertificateRoutes::SetArtifactResponse(std::string_view primary_dns_name, std::string_view type,
                                                TestResponse response) {
  std::lock_guard lock(state_->mutex);
  // The key uses the same lower-cased "name|type" form that Download builds.
  state_->artifact_response.insert_or_assign(Lower(primary_dns_name) + "|" + Lower(type), std::move(response));
}

void TestCertificateRoutes::SetIgnoreIfModifiedSince(bool ignore) {
  std::lock_guard lock(state_->mutex);
  state_->ignore_if_modified_since = ignore;
}

int TestCertificateRoutes::DownloadCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->downloads;
}

int TestCertificateRoutes::NotModifiedCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->not_modified;
}

// Also applies to requests already pending, because each one keeps its own poll count as the index
// into this list.
void TestCertificateRoutes::SetPollStatuses(std::vector<std::string> statuses) {
  std::lock_guard lock(state_->mutex);
  state_->poll_statuses = std::move(statuses);
}

void TestCertificateRoutes::SetIssueResponse(std::optional<TestResponse> response) {
  std::lock_guard lock(state_->mutex);
  state_->issue_response = std::move(response);
}

void TestCertificateRoutes::SetOmitRequestId(bool omit) {
  std::lock_guard lock(state_->mutex);
  state_->omit_request_id = omit;
}

std::vector<TestIssueRequest> TestCertificateRoutes::IssueRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->issue_requests;
}

std::vector<TestIssueDenial> TestCertificateRoutes::Denials() const {
  std::lock_guard lock(state_->mutex);
  return state_->denials;
}

int TestCertificateRoutes::PollCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->poll_count;
}

std::string TestCertificateRoutes::IssuingCaPem() const { return state_->issuing.CertificatePem(); }

std::string TestCertificateRoutes::RootCaPem() const { return state_->root.CertificatePem(); }

}  // namespace Varnel::Testing
