// The SCIM 2.0 service that the organisation's identity provider calls to
// keep the vault's people and groups in step with its directory: sixteen
// routes under /scim/v2, outside the REST authentication wrapper, each
// behind the provisioning token and the throttle of failed attempts; and
// the two REST routes that make and remove that token.
//
// Request bodies are read leniently (keys in any letter case, unknown keys
// ignored, null as absent), as providers send more than this server uses.
// Every answer, errors and the empty 204s included, is application/scim+json
// with compact JSON whose object keys are in byte order.
#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <map>

#include "api/scimfilter.h"
#include "api/server.h"
#include "api/wire/identity.h"
#include "common/log.h"
#include "vault/identity/scim.h"

namespace cv::api {

namespace {

namespace bh = boost::beast::http;
namespace bj = boost::json;

constexpr std::string_view kUserSchema = "urn:ietf:params:scim:schemas:core:2.0:User";
constexpr std::string_view kGroupSchema = "urn:ietf:params:scim:schemas:core:2.0:Group";
constexpr std::string_view kListSchema = "urn:ietf:params:scim:api:messages:2.0:ListResponse";
constexpr std::string_view kErrorSchema = "urn:ietf:params:scim:api:messages:2.0:Error";
constexpr std::string_view kConfigSchema = "urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig";
constexpr std::string_view kResourceTypeSchema = "urn:ietf:params:scim:schemas:core:2.0:ResourceType";
constexpr std::string_view kSchemaSchema = "urn:ietf:params:scim:schemas:core:2.0:Schema";

// Checked by scimBody against the body as received. A body of exactly 1048576 bytes is still
// taken.
constexpr std::size_t kSCIMBodyLimit = 1u << 20;  // 1 MiB
// The test is "at least", so the tenth failure is still answered with 401 and the next request
// from that address gets 429.
constexpr std::size_t kSCIMFailureLimit = 10;      // failed authentications per window and address
constexpr int64_t kDefaultCount = 100;
// Larger counts are cut to this, not refused. The service provider configuration announces the
// same constant as maxResults, so the two stay in step.
constexpr int64_t kMaxCount = 200;

// ---- request bodies ----

struct UserBody {
  // Optional so that an absent name differs from an empty one. POST and PUT require it, while a
  // patch without it leaves the name alone.
  std::optional<std::string> userName;
  std::optional<std::string> externalId;
  // Kept as raw JSON because providers may send a boolean or a text. A default bj::value is null,
  // so an absent field and an explicit null look the same to activeOf.
  bj::value active;  // read by scimBool

  // The table that the JSON decoder reads: each entry ties a key to the member it fills. A member
  // left out of it would never be set from a request.
  static constexpr auto jsonFields =
      std::make_tuple(json::field("userName", &UserBody::userName), json::field("externalId", &UserBody::externalId),
                      json::field("active", &UserBody::active));
};

struct GroupBody {
  std::optional<std::string> displayName;
  // A plain string, so absent and empty are the same here, and groupResource leaves an empty one
  // out. A user's external ID is optional instead, because an update must tell "not given" from
  // "empty".
  std::string externalId;
  bj::value members;  // read by memberIDs

  static constexpr auto jsonFields = std::make_tuple(json::field("displayName", &GroupBody::displayName),
                                                     json::field("externalId", &GroupBody::externalId),
                                                     json::field("members", &GroupBody::members));
};

struct PatchOperation {
  // Kept as sent. The patch functions lower-case it for comparison, so "Replace" and "replace" are
  // the same operation. An absent op stays empty, which both of them refuse.
  std::string op;
  // An empty path means that the value is an object whose keys name the attributes to change.
  std::string path;
  bj::value value;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("op", &PatchOperation::op), json::field("path", &PatchOperation::path),
      json::field("value", &PatchOperation::value));
};

struct PatchBody {
  // An absent or empty list is not refused: a user patch then ends in an update with no fields
  // set, and a group patch just reads the group back.
  std::vector<PatchOperation> operations;

  static constexpr auto jsonFields = std::make_tuple(json::field("Operations", &PatchBody::operations));
};

// Shared by whole bodies and by the object values inside patches, so both accept unknown keys in
// the same way.
constexpr json::DecodeOptions kLenient{.allowUnknownKeys = true, .allowTrailingData = true};

template <class T>
Result<T> scimBody(const Call& call) {
  // Oversized and malformed bodies get the same message. The connection's flag is tested as well
  // as the size, because a body that was cut off while being read may be shorter than the limit
  // here.
  const std::string& body = call.request.body();
  if (call.connection.bodyTooLarge || body.size() > kSCIMBodyLimit) return fail(invalid("body is not valid JSON"));
  Result<T> value = json::decode<T>(body, kLenient);
  if (!value) return fail(invalid("body is not valid JSON"));
  return value;
}

// Changes ASCII letters only and does not depend on the locale. The bytes of other UTF-8
// characters pass through unchanged, which is enough for comparing attribute names and operations.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// A JSON boolean, or a text "true" or "false" in any letter case.
std::optional<bool> scimBool(const bj::value& raw) {
  if (raw.is_bool()) return raw.as_bool();
  if (raw.is_string()) {
    // "False" from a provider gives false. Numbers, null and other texts such as "yes" fall
    // through to nullopt, and the caller decides whether that is an error.
    const std::string text = lowered(std::string_view(raw.as_string()));
    if (text == "true") return true;
    if (text == "false") return false;
  }
  return std::nullopt;
}

// "active" when present: a boolean, else refused.
Result<std::optional<bool>> activeOf(const bj::value& raw) {
  // There are three outcomes: null or absent gives an empty optional, a readable value gives that
  // value, and anything else is an error. Callers must therefore test the optional for presence,
  // since a present false is a real request to deactivate.
  if (raw.is_null()) return std::optional<bool>();
  const std::optional<bool> b = scimBool(raw);
  if (!b) return fail(invalid("active must be true or false"));
  return b;
}

// The "value" of each object of a member list; absent or null is none.
Result<std::vector<std::string>> memberIDs(const bj::value& raw) {
  std::vector<std::string> ids;
  if (raw.is_null()) return ids;
  // Made once up front, as a list that is no array, an element that is no object and a value that
  // is no text all get the same answer.
  const Error bad = invalid("members must be a list of {value: id}");
  if (!raw.is_array()) return fail(bad);
  for (const bj::value& element : raw.as_array()) {
    if (!element.is_object()) return fail(bad);
    std::string id;
    for (const auto& [key, value] : element.as_object()) {
      // Keys are compared in lower case, so "Value" counts too. Other keys, such as "display", are
      // passed over.
      if (lowered(std::string_view(key)) != "value") continue;
      // A null leaves an ID found earlier in the same object in place. {"value":"a","Value":"b"}
      // gives "b", but {"value":"a","Value":null} keeps "a".
      if (value.is_null()) continue;
      if (!value.is_string()) return fail(bad);
      id = std::string(value.as_string());  // the last of several wins, as in a record
    }
    // An object without a value still adds an entry, an empty ID. The result is therefore empty
    // only when the list was empty, null or absent, which groupPatch relies on when it takes an
    // empty result of a remove to mean every member.
    ids.push_back(std::move(id));
  }
  return ids;
}

// ---- filter and paging ----

struct SCIMQuery {
  // Stays empty when no filter was given. The vault's list functions get both texts either way.
  std::string attribute;
  std::string value;
  // Positions count from 1, as SCIM pages do, so the default is the first resource.
  int64_t startIndex = 1;
  int64_t count = kDefaultCount;
};

std::optional<int64_t> decimal(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so a plus is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "10x" stops at the "x" and is refused, as are an empty text
  // and a number beyond int64_t. Negative numbers come back as they are, and scimQuery ignores
  // them by its own range tests.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Whether the raw query has a non-empty "filter" parameter, also one that
// the query reader skips (a raw ";" or a bad escape in it).
bool hasFilterParameter(std::string_view query) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Without a further "&" the position is npos, and substr then takes the rest of the query. The
    // next line empties the query in that case, which ends the loop.
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // "filter=" is 7 characters long, so a longer pair has some value. The value is not decoded,
    // since the question is only whether the caller tried to filter.
    if (pair.starts_with("filter=") && pair.size() > 7) return true;
  }
  return false;
}

Result<SCIMQuery> scimQuery(const Call& call) {
  SCIMQuery q;
  const std::string filter = call.queryValue("filter");
  // A filter that cannot be read must not turn into a listing of everyone.
  if (!filter.empty() || hasFilterParameter(call.query)) {
    // When the raw query has a filter that the query reader skipped, the text here is empty. It
    // still goes through the parser, so the request is judged as a filtered one.
    std::optional<SCIMFilter> parsed = parseSCIMFilter(filter);
    // The words "filtered by" in this message are what scimErr looks for to answer with the type
    // invalidFilter. Change the wording here and there together.
    if (!parsed) return fail(invalid("resources can be filtered by one 'attribute eq \"value\"' test only"));
    q.attribute = std::move(parsed->attribute);
    q.value = std::move(parsed->value);
  }
  // Paging values that cannot be used are ignored, not refused. A startIndex of 0 or "x" leaves 1,
  // a count of -5 leaves 100, and 500 becomes 200. A count of 0 is kept and asks for no resources.
  if (const auto start = decimal(call.queryValue("startIndex")); start && *start >= 1) q.startIndex = *start;
  if (const auto count = decimal(call.queryValue("count")); count && *count >= 0) q.count = std::min(*count, kMaxCount);
  return q;
}

// ---- documents ----

// "https" over TLS or behind a proxy that says so, else "http"; the Host
// header; "/scim/v2".
std::string scimBase(const Call& call) {
  // Made anew for each request, so the locations in an answer use the host name that the caller
  // itself used. The forwarded scheme must be exactly "https" to count.
  const bool https = call.connection.tls || call.header("X-Forwarded-Proto") == "https";
  return std::string(https ? "https" : "http") + "://" + std::string(call.header("Host")) + "/scim/v2";
}

// RFC 3339 in UTC, whole seconds.
std::string scimTime(Instant t) { return formatRFC3339Nano(unixNanos(std::chrono::floor<seconds>(t))); }

// The protocol's "schemas" member is a list even for a single URN, so the text is wrapped in an
// array of one.
bj::array schemas(std::string_view urn) { return bj::array{bj::string(urn)}; }

// The base must come without a trailing slash, as scimBase returns it, because "/Users/" is
// appended to it. The attributes written here are the ones userAttributes describes, so a change
// to one needs the other.
bj::object userResource(const vault::SCIMUser& user, std::string_view base) {
  bj::object doc;
  doc["schemas"] = schemas(kUserSchema);
  doc["id"] = user.id;
  doc["userName"] = user.userName;
  doc["displayName"] = user.name;
  doc["active"] = user.active;
  // No separate address is stored in the resource: the one e-mail entry repeats userName, and so
  // it is marked as primary.
  doc["emails"] = bj::array{bj::object{{"value", user.userName}, {"primary", true}}};
  doc["meta"] = bj::object{{"resourceType", "User"},
                           {"created", scimTime(user.created)},
                           {"location", std::string(base) + "/Users/" + user.id}};
  // An external ID that was never set is left out of the document and not shown as an empty text.
  if (!user.externalID.empty()) doc["externalId"] = user.externalID;
  return doc;
}

bj::object groupResource(const vault::SCIMGroup& group, std::string_view base) {
  bj::object doc;
  doc["schemas"] = schemas(kGroupSchema);
  doc["id"] = group.id;
  doc["displayName"] = group.displayName;
  bj::array members;
  // Each member is answered with its ID, its userName for display and a link to the User resource.
  // The link goes under /Users, not /Groups, since the members are users.
  for (const vault::SCIMMember& m : group.members)
    members.push_back(bj::object{
        {"value", m.id}, {"display", m.userName}, {"$ref", std::string(base) + "/Users/" + m.id}});
  doc["members"] = std::move(members);
  doc["meta"] = bj::object{{"resourceType", "Group"},
                           {"created", scimTime(group.created)},
                           {"location", std::string(base) + "/Groups/" + group.id}};
  if (!group.externalID.empty()) doc["externalId"] = group.externalID;
  return doc;
}

// The total counts all matches and not just this page. With 250 users, startIndex 201 and count
// 100, totalResults is 250 and itemsPerPage is 50.
bj::object listResponse(int64_t total, int64_t startIndex, bj::array resources) {
  bj::object doc;
  doc["schemas"] = schemas(kListSchema);
  doc["totalResults"] = total;
  doc["startIndex"] = startIndex;
  // Taken before the next use of the array, which moves it into the document. After the move the
  // size would no longer be that of the page.
  doc["itemsPerPage"] = static_cast<int64_t>(resources.size());
  doc["Resources"] = std::move(resources);
  return doc;
}

bj::object serviceProviderConfig() {
  // One shared value for the features that are only switched off, copied into each of their
  // members.
  const bj::object off{{"supported", false}};
  bj::object doc;
  doc["schemas"] = schemas(kConfigSchema);
  doc["patch"] = bj::object{{"supported", true}};
  // Bulk requests are not taken, so neither operations nor bytes of one.
  doc["bulk"] = bj::object{{"supported", false}, {"maxOperations", 0}, {"maxPayloadSize", 0}};
  doc["changePassword"] = off;
  doc["sort"] = off;
  doc["etag"] = off;
  // This maximum is the cap that scimQuery applies, so a client that keeps to it gets pages as
  // large as it asked for.
  doc["filter"] = bj::object{{"supported", true}, {"maxResults", kMaxCount}};
  doc["authenticationSchemes"] = bj::array{bj::object{{"type", "oauthbearertoken"},
                                                      {"name", "Bearer token"},
                                                      {"description", "The provisioning token from: cindervale scim token"}}};
  return doc;
}

bj::object resourceTypes() {
  auto type = [](std::string_view name, std::string_view endpoint, std::string_view schema) {
    return bj::object{{"schemas", schemas(kResourceTypeSchema)},
                      {"id", name},
                      {"name", name},
                      {"endpoint", endpoint},
                      {"schema", schema}};
  };
  // The total is written by hand and must match the number of types in the list. The endpoints are
  // relative to the service's base, so unlike the schema resources this document does not depend
  // on the request.
  return listResponse(2, 1, bj::array{type("User", "/Users", kUserSchema), type("Group", "/Groups", kGroupSchema)});
}

// ---- schemas ----

// One attribute as /Schemas describes it. Every attribute is in every
// answer, as the attributes and excludedAttributes parameters are not
// read, so each is returned "always".
struct SchemaAttribute {
  // The tables below name the members in their initialisers. C++ wants those names in the order of
  // declaration, so moving a member here breaks them. The texts are views, so they must refer to
  // storage that lasts, as literals do.
  std::string_view name;
  std::string_view type;  // string, boolean, complex, reference
  std::string_view description;
  // The defaults describe the usual attribute: single, optional, writable and not unique. The
  // tables state only what differs from that.
  bool multiValued = false;
  bool required = false;
  bool caseExact = false;
  std::string_view mutability = "readWrite";
  std::string_view uniqueness = "none";
  std::vector<std::string_view> referenceTypes = {};
  // A vector of the type that is still being declared is allowed, since std::vector supports
  // incomplete element types. It is filled for complex attributes only.
  std::vector<SchemaAttribute> subAttributes = {};
};

// The attributes that the service reads or writes; what providers send
// beyond them is ignored (see userResource and groupResource).
const std::vector<SchemaAttribute>& userAttributes() {
  // Built on the first call and kept until the program ends, so the reference stays valid for
  // resourceSchemas. The initialisation of a function's static is thread-safe.
  static const std::vector<SchemaAttribute> attributes{
      {.name = "userName",
       .type = "string",
       .description = "The person's e-mail address, kept in lower case; single sign-on finds the person by it.",
       .required = true,
       .uniqueness = "server"},
      {.name = "displayName",
       .type = "string",
       .description = "The identity's name in the vault, made from the e-mail address when the user is created.",
       .caseExact = true,
       .mutability = "readOnly",
       .uniqueness = "server"},
      {.name = "active",
       .type = "boolean",
       .description = "Whether the person may sign in; false ends the person's sessions."},
      {.name = "emails",
       .type = "complex",
       .description = "The userName as the one, primary e-mail address.",
       .multiValued = true,
       .mutability = "readOnly",
       .subAttributes = {{.name = "value",
                          .type = "string",
                          .description = "The e-mail address.",
                          .mutability = "readOnly",
                          .uniqueness = "server"},
                         {.name = "primary",
                          .type = "boolean",
                          .description = "Always true.",
                          .mutability = "readOnly"}}},
  };
  return attributes;
}

const std::vector<SchemaAttribute>& groupAttributes() {
  // Lives as long as the user table, for the same reason. The members and their sub-attributes
  // match what groupResource writes, and "value" is the one sub-attribute that memberIDs reads
  // from a request.
  static const std::vector<SchemaAttribute> attributes{
      {.name = "displayName",
       .type = "string",
       .description = "The group's name; a group named after a role, or cindervale- and a role, grants that role "
                      "to its members unless the role administers identities or roles.",
       .required = true,
       .caseExact = true,
       .uniqueness = "server"},
      {.name = "members",
       .type = "complex",
       .description = "The provisioned users in the group.",
       .multiValued = true,
       .subAttributes = {{.name = "value",
                          .type = "string",
                          .description = "The id of a provisioned user.",
                          .required = true,
                          .caseExact = true,
                          .mutability = "immutable"},
                         {.name = "display",
                          .type = "string",
                          .description = "The member's userName.",
                          .mutability = "readOnly"},
                         {.name = "$ref",
                          .type = "reference",
                          .description = "The URI of the member's User resource.",
                          .caseExact = true,
                          .mutability = "readOnly",
                          .referenceTypes = {"User"}}}},
  };
  return attributes;
}

// As RFC 7643 writes schema attributes: caseExact for texts and
// references, no uniqueness for booleans.
bj::object describeAttribute(const SchemaAttribute& a) {
  bj::object doc;
  doc["name"] = a.name;
  doc["type"] = a.type;
  doc["multiValued"] = a.multiValued;
  doc["description"] = a.description;
  doc["required"] = a.required;
  // Left out for booleans and complex attributes, where letter case has no meaning.
  if (a.type == "string" || a.type == "reference") doc["caseExact"] = a.caseExact;
  doc["mutability"] = a.mutability;
  doc["returned"] = "always";
  // Complex attributes such as emails do keep a uniqueness, normally "none".
  if (a.type != "boolean") doc["uniqueness"] = a.uniqueness;
  // The list is written only when it has entries. Here that is just the "$ref" of a group member,
  // which refers to a User.
  if (!a.referenceTypes.empty()) {
    bj::array types;
    for (std::string_view t : a.referenceTypes) types.emplace_back(t);
    doc["referenceTypes"] = std::move(types);
  }
  if (!a.subAttributes.empty()) {
    bj::array subs;
    // Calls itself for each sub-attribute. The recursion ends because sub-attributes in the tables
    // have no further ones: emails goes down one level, to value and primary.
    for (const SchemaAttribute& sub : a.subAttributes) subs.push_back(describeAttribute(sub));
    doc["subAttributes"] = std::move(subs);
  }
  return doc;
}

struct ResourceSchema {
  std::string_view id, name, description;
  // A reference and not a copy, so the vector must outlive this record. The tables behind it are
  // static.
  const std::vector<SchemaAttribute>& attributes;
};

// Both schema routes go through this list, so a schema added here appears in the listing and can
// also be read by its ID.
const std::vector<ResourceSchema>& resourceSchemas() {
  static const std::vector<ResourceSchema> schemas{
      {kUserSchema, "User", "A person provisioned by the identity provider", userAttributes()},
      {kGroupSchema, "Group", "A group of provisioned users", groupAttributes()},
  };
  return schemas;
}

// Letters, digits and the punctuation of schema URNs, as an unknown id is
// named back.
bool isURN(std::string_view text) {
  // An empty text is refused on its own, because all_of is true for an empty range. The ranges are
  // spelled out, so the result does not depend on the locale.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '.' ||
           c == '-' || c == '_';
  });
}

bj::object schemaResource(const ResourceSchema& schema, std::string_view base) {
  bj::array attributes;
  // The attributes are described afresh for each answer, in the order of the table.
  for (const SchemaAttribute& a : schema.attributes) attributes.push_back(describeAttribute(a));
  bj::object doc;
  doc["schemas"] = schemas(kSchemaSchema);
  doc["id"] = schema.id;
  doc["name"] = schema.name;
  doc["description"] = schema.description;
  doc["attributes"] = std::move(attributes);
  // The location carries the request's base, which is why schema resources are made per request
  // and not kept.
  doc["meta"] = bj::object{{"resourceType", "Schema"},
                           {"location", std::string(base) + "/Schemas/" + std::string(schema.id)}};
  return doc;
}

// ---- answers ----

// The SCIM headers, the status, and the document (nothing without one).
void scimJSON(http::Response& res, Status status, const bj::object* doc) {
  // Sets only its own headers and leaves the others alone. Callers can therefore set Location or
  // Retry-After first and call this afterwards.
  res.set(bh::field::content_type, "application/scim+json");
  res.set(bh::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.result(status);
  // A null document gives an empty body without even the line break, as a 204 must have none. The
  // headers and the status are set all the same.
  res.body() = doc ? json::encodeValue(*doc) + "\n" : std::string();
}

void scimError(http::Response& res, Status status, std::string_view detail, std::string_view scimType = {}) {
  bj::object doc;
  doc["schemas"] = schemas(kErrorSchema);
  // SCIM writes the status in the body as a text, so 404 becomes "404".
  doc["status"] = std::to_string(static_cast<unsigned>(status));
  doc["detail"] = detail;
  // The type narrows down an error, such as "uniqueness" for a conflict. Most answers have none,
  // and the member is then left out.
  if (!scimType.empty()) doc["scimType"] = scimType;
  scimJSON(res, status, &doc);
}

void scimErr(http::Response& res, const Error& err) {
  switch (err.kind) {
    case ErrorKind::Unauthenticated: return scimError(res, Status::unauthorized, "unauthenticated");
    case ErrorKind::NotFound: return scimError(res, Status::not_found, err.message);
    case ErrorKind::AlreadyExists: return scimError(res, Status::conflict, err.message, "uniqueness");
    case ErrorKind::Unavailable:
      // Gives only the general text of the kind, not the message of the error at hand.
      return scimError(res, Status::service_unavailable, std::string(kindText(ErrorKind::Unavailable)));
    case ErrorKind::InvalidRequest: {
      // Both causes arrive as InvalidRequest, so the wording is the only thing that tells them
      // apart. The text comes from scimQuery.
      const bool filter = err.message.find("filtered by") != std::string::npos;
      return scimError(res, Status::bad_request, err.message, filter ? "invalidFilter" : "invalidValue");
    }
    // Every kind not named above ends here with a fixed text, so its message does not reach the
    // client. A new error kind that providers should be able to tell apart needs its own case.
    default: return scimError(res, Status::internal_server_error, "internal error");
  }
}

// ---- PATCH ----

Result<vault::SCIMUserChange> userPatch(const PatchBody& patch) {
  // All operations are gathered into one change and nothing is applied in the loop. An error in
  // the third operation therefore leaves the user as it was. A later operation on the same
  // attribute wins: active false and then active true sends true.
  vault::SCIMUserChange merged;
  for (const PatchOperation& operation : patch.operations) {
    const std::string op = lowered(operation.op);
    // Unlike a group, a user has nothing that can be removed here, so "remove" is refused even for
    // attributes that would otherwise be ignored.
    if (op != "replace" && op != "add") return fail(invalid("user patches support add and replace only"));
    const std::string path = lowered(operation.path);
    const bj::value& value = operation.value;
    if (path.empty()) {
      const Error notObject = invalid("a patch without a path needs an object value");
      if (!value.is_object()) return fail(notObject);
      // Decoded with the same record as a whole user body, so the same keys count and unknown ones
      // are ignored. An empty object is accepted and changes nothing.
      Result<UserBody> body = json::decodeValue<UserBody>(value, kLenient);
      if (!body) return fail(notObject);
      Result<std::optional<bool>> active = activeOf(body->active);
      if (!active) return fail(active.error());
      // Only fields that were given are taken over, so an operation without userName keeps the one
      // set by an earlier operation.
      if (body->userName) merged.userName = body->userName;
      if (body->externalId) merged.externalID = body->externalId;
      // The test is for presence, not for truth: the Result holds an optional<bool>, and a given
      // false passes it. Testing the boolean itself would lose every deactivation sent this way.
      if (*active) merged.active = *active;
    } else if (path == "active") {
      const std::optional<bool> active = scimBool(value);
      // With a path the value must be there: a null is refused here, whereas a null "active"
      // inside an object without a path counts as not given.
      if (!active) return fail(invalid("active must be true or false"));
      merged.active = active;
    } else if (path == "username") {
      if (!value.is_string()) return fail(invalid("userName must be a string"));
      merged.userName = std::string(value.as_string());
    } else if (path == "externalid") {
      if (!value.is_string()) return fail(invalid("externalId must be a string"));
      merged.externalID = std::string(value.as_string());
    }
    // Any other attribute (names, titles, extensions) is not kept here.
  }
  return merged;
}

// One group operation as a change; nullopt when the operation is skipped.
Result<std::optional<vault::SCIMGroupChange>> groupPatch(const PatchOperation& operation) {
  const std::string op = lowered(operation.op);
  // Kept in its original case, because a path that picks one member contains that member's ID.
  // Lower-cased copies are used only to compare attribute names.
  const std::string& path = operation.path;
  const bool membersPath = lowered(path) == "members";
  vault::SCIMGroupChange change;
  if (op == "remove") {
    // A path that selects a single member is tried first. The ID then comes from the path alone
    // and the operation's value is not read.
    if (std::optional<std::string> one = memberPathValue(path)) {
      change.remove.push_back(std::move(*one));
      return std::optional(change);
    }
    // Removing any other attribute is skipped without an error, so the remaining operations of the
    // same patch still run.
    if (!membersPath) return std::optional<vault::SCIMGroupChange>();
    Result<std::vector<std::string>> ids = memberIDs(operation.value);
    if (!ids) return fail(ids.error());
    if (ids->empty()) {
      // Replacing with an empty add list is how "everyone" is expressed. A list with entries
      // removes just those instead, so a remove of "members" with a single ID touches one person.
      change.replaceMembers = true;  // no list: every member goes
    } else {
      change.remove = std::move(*ids);
    }
    return std::optional(change);
  }
  if (op == "add" || op == "replace") {
    if (membersPath) {
      Result<std::vector<std::string>> ids = memberIDs(operation.value);
      if (!ids) return fail(ids.error());
      change.add = std::move(*ids);
      // The same list has two meanings: "add" joins it to the present members and "replace" puts
      // it in their place. A replace with an empty list therefore empties the group, while an add
      // with one changes no member.
      change.replaceMembers = op == "replace";
      return std::optional(change);
    }
    if (op == "replace" && lowered(path) == "displayname") {
      if (!operation.value.is_string()) return fail(invalid("displayName must be a string"));
      change.displayName = std::string(operation.value.as_string());
      return std::optional(change);
    }
    if (path.empty()) {
      const Error notObject = invalid("a patch without a path needs an object value");
      if (!operation.value.is_object()) return fail(notObject);
      Result<GroupBody> body = json::decodeValue<GroupBody>(operation.value, kLenient);
      if (!body) return fail(notObject);
      change.displayName = body->displayName;
      Result<std::vector<std::string>> ids = memberIDs(body->members);
      if (!ids) return fail(ids.error());
      // Here an absent list and an empty one cannot be told apart, so both leave the members
      // alone. Otherwise a replace that only carries a new displayName would empty the group.
      if (!ids->empty()) {
        change.add = std::move(*ids);
        change.replaceMembers = op == "replace";
      }
      return std::optional(change);
    }
    // Attributes that are not kept give no change, and patchGroup goes on with the next operation.
    return std::optional<vault::SCIMGroupChange>();
  }
  // Reached by any op other than add, replace and remove, an absent one included. The message
  // repeats the op as it was sent.
  return fail(invalid("unknown patch operation " + operation.op));
}

// ---- the routes ----

// A route of the service: it writes its answer, or returns an error for
// scimErr. It receives the client address.
using SCIMHandler = std::function<Result<void>(http::Response&, const Call&, const std::string&)>;
// The handler behind the throttle and the provisioning token.
using SCIMRoute = std::function<Route(SCIMHandler)>;

// The frame of every route under /scim/v2: the throttle of failed attempts,
// the provisioning token (a refusal counted and, once a minute per
// address, audited), then the handler's answer or its error.
Route provisioningRoute(Server& server, vault::Provisioning& scim, SCIMHandler handler) {
  // The route is stored and runs later, so the server and the provisioning service are held by
  // reference and must outlive the router. The handler is moved in and owned by the route.
  return [&server, &scim, handler = std::move(handler)](const Call& call) {
    http::Response res = responseFor(call);
    // Serves as the key of the throttle and is passed on to the handler, which gives it to the
    // vault operations that change something.
    const std::string address = server.clientIP(call);
    Throttle& throttle = server.throttle();
    // Before the token is looked at: a locked-out address is refused even
    // with the right one.
    if (throttle.count("scim", address) >= kSCIMFailureLimit) {
      res.set(bh::field::retry_after, "60");
      scimError(res, Status::too_many_requests, "too many failed attempts; retry later");
      return res;
    }
    constexpr std::string_view kBearer = "Bearer ";
    const std::string_view authorization = call.header("Authorization");
    // A missing header or another scheme fails the first test, and the token check is then not
    // called at all. Both cases count as a failure just like a wrong token. The scheme is compared
    // exactly, with one space after it.
    if (!authorization.starts_with(kBearer) || !scim.SCIMAuthenticate(authorization.substr(kBearer.size()))) {
      // Recorded before anything that can fail, so the attempt counts even when its audit entry
      // cannot be written.
      throttle.record("scim", address);
      // At most one audit entry per address and minute.
      if (throttle.count("scim-audit", address) == 0) {
        Result<bool> wrote = scim.SCIMAuthFailed(address);
        // A failed write is logged for the operator, and the caller still gets the plain 401. The
        // audit counter is raised only when an entry was really written, so after an error or a
        // false result the next failure tries again.
        if (!wrote) {
          logTimestamped("internal error: " + wrote.error().message);
        } else if (*wrote) {
          throttle.record("scim-audit", address);
        }
      }
      scimError(res, Status::unauthorized, "unauthenticated");
      return res;
    }
    if (Result<void> r = handler(res, call, address); !r) {
      // Starts over with a fresh response, so that a header or body the handler had set before it
      // failed does not end up in the error answer.
      res = responseFor(call);
      scimErr(res, r.error());
    }
    return res;
  };
}

// The provisioning token, behind the REST authentication wrapper.
void addTokenRoutes(Router& router, Server& server, vault::Provisioning& scim) {
  router.add("POST", "/v1/scim/token",
             server.authenticated([&scim](const vault::Actor& actor, const Call&) -> Result<std::string> {
               Result<std::string> token = scim.CreateSCIMToken(actor);
               if (!token) return fail(token.error());
               // The token is returned in this answer, wrapped in its own record. A failure to
               // create it leaves through the line above as an ordinary REST error.
               return json::encode(wire::SCIMToken{std::move(*token)});
             }));
  router.add("DELETE", "/v1/scim/token",
             server.authenticated([&scim](const vault::Actor& actor, const Call&) -> Result<std::string> {
               if (Result<void> r = scim.DisableSCIM(actor); !r) return fail(r.error());
               return std::string(kOK);
             }));
}

// ServiceProviderConfig, ResourceTypes and Schemas.
void addDiscoveryRoutes(Router& router, const SCIMRoute& scim) {
  // Both documents are the same for every request, so they are built once. Being static, they can
  // be used in the handlers without a capture and are still there when a request comes in later.
  static const bj::object config = serviceProviderConfig();
  static const bj::object types = resourceTypes();
  router.add("GET", "/scim/v2/ServiceProviderConfig", scim([](http::Response& res, const Call&, const std::string&) {
               scimJSON(res, Status::ok, &config);
               return Result<void>();
             }));
  router.add("GET", "/scim/v2/ResourceTypes", scim([](http::Response& res, const Call&, const std::string&) {
               scimJSON(res, Status::ok, &types);
               return Result<void>();
             }));
  router.add("GET", "/scim/v2/Schemas", scim([](http::Response& res, const Call& call, const std::string&) {
               const std::string base = scimBase(call);
               bj::array resources;
               for (const ResourceSchema& schema : resourceSchemas()) resources.push_back(schemaResource(schema, base));
               // Read before the array is moved into the call. Asking for the size among the
               // arguments would leave open whether it is read before or after the move.
               const auto total = static_cast<int64_t>(resources.size());
               const bj::object doc = listResponse(total, 1, std::move(resources));
               scimJSON(res, Status::ok, &doc);
               return Result<void>();
             }));
  router.add("GET", "/scim/v2/Schemas/{id}",
             scim([](http::Response& res, const Call& call, const std::string&) -> Result<void> {
               const std::string id = call.value("id");
               for (const ResourceSchema& schema : resourceSchemas()) {
                 // The ID must match exactly, letter case included, although attribute names are
                 // compared without regard to case elsewhere.
                 if (schema.id != id) continue;
                 const bj::object doc = schemaResource(schema, scimBase(call));
                 scimJSON(res, Status::ok, &doc);
                 return {};
               }
               // The ID comes from the caller, so it is repeated in the message only when it is at
               // most 200 characters long and made of URN characters. Anything else is named
               // "invalid-id".
               return fail(ErrorKind::NotFound, "schema " + (id.size() <= 200 && isURN(id) ? id : "invalid-id"));
             }));
}

// The user answered as a resource with `status`.
void answerUser(http::Response& res, const Call& call, Status status, const vault::SCIMUser& user) {
  // Shared by create, read and update, so that all three show a user in the same form.
  const bj::object doc = userResource(user, scimBase(call));
  scimJSON(res, status, &doc);
}

void addUserRoutes(Router& router, vault::Provisioning& provisioning, const SCIMRoute& scim) {
  router.add("GET", "/scim/v2/Users",
             scim([&provisioning](http::Response& res, const Call& call, const std::string&) -> Result<void> {
               Result<SCIMQuery> q = scimQuery(call);
               if (!q) return fail(q.error());
               // The filter and the page go to the vault as they were read, so the page is cut
               // there and not here. Its total covers the other pages too.
               auto page = provisioning.SCIMListUsers(q->attribute, q->value, q->startIndex, q->count);
               if (!page) return fail(page.error());
               const std::string base = scimBase(call);
               bj::array resources;
               for (const vault::SCIMUser& user : page->resources) resources.push_back(userResource(user, base));
               const bj::object doc = listResponse(page->total, q->startIndex, std::move(resources));
               scimJSON(res, Status::ok, &doc);
               return {};
             }));

  router.add("POST", "/scim/v2/Users",
             scim([&provisioning](http::Response& res, const Call& call, const std::string& address) -> Result<void> {
               Result<UserBody> body = scimBody<UserBody>(call);
               if (!body) return fail(body.error());
               // Checked before userName, so a body with both faults is answered with the one
               // about active. Nothing has been created at this point.
               Result<std::optional<bool>> active = activeOf(body->active);
               if (!active) return fail(active.error());
               if (!body->userName) return fail(invalid("userName is required"));
               // An absent external ID becomes an empty text, and an absent active means true: a
               // new person may sign in unless the provider says otherwise.
               auto user = provisioning.SCIMCreateUser(address, *body->userName, body->externalId.value_or(""),
                                                       active->value_or(true));
               if (!user) return fail(user.error());
               // Must come before or beside answerUser without being undone by it, which holds
               // because scimJSON leaves other headers alone. It is the same address as
               // meta.location in the body.
               res.set(bh::field::location, scimBase(call) + "/Users/" + user->id);
               answerUser(res, call, Status::created, *user);
               return {};
             }));

  router.add("GET", "/scim/v2/Users/{id}",
             scim([&provisioning](http::Response& res, const Call& call, const std::string&) -> Result<void> {
               auto user = provisioning.SCIMGetUser(call.value("id"));
               if (!user) return fail(user.error());
               answerUser(res, call, Status::ok, *user);
               return {};
             }));

  // PUT and PATCH both end in one update.
  auto answerUpdate = [&provisioning](http::Response& res, const Call& call, const std::string& address,
                                      const vault::SCIMUserChange& change) -> Result<void> {
    // The ID comes from the path and never from the body. The vault returns the updated user, so
    // the answer shows the stored state and needs no second read.
    auto user = provisioning.SCIMUpdateUser(address, call.value("id"), change);
    if (!user) return fail(user.error());
    answerUser(res, call, Status::ok, *user);
    return {};
  };

  // The shared update step is captured by value here and in PATCH, since the local variable is
  // gone by the time a request arrives.
  router.add("PUT", "/scim/v2/Users/{id}",
             scim([answerUpdate](http::Response& res, const Call& call, const std::string& address) -> Result<void> {
               Result<UserBody> body = scimBody<UserBody>(call);
               if (!body) return fail(body.error());
               Result<std::optional<bool>> active = activeOf(body->active);
               if (!active) return fail(active.error());
               // PUT stands for the whole resource, so the name is required, while PATCH may leave
               // it out.
               if (!body->userName) return fail(invalid("userName is required"));
               // An absent externalId or active is left as it is, not cleared.
               return answerUpdate(res, call, address,
                                   vault::SCIMUserChange{body->userName, body->externalId, *active});
             }));

  router.add("PATCH", "/scim/v2/Users/{id}",
             scim([answerUpdate](http::Response& res, const Call& call, const std::string& address) -> Result<void> {
               Result<PatchBody> patch = scimBody<PatchBody>(call);
               if (!patch) return fail(patch.error());
               // The patch is translated completely before the vault is called, so a user patch
               // takes effect as a whole or not at all.
               Result<vault::SCIMUserChange> change = userPatch(*patch);
               if (!change) return fail(change.error());
               return answerUpdate(res, call, address, *change);
             }));

  router.add("DELETE", "/scim/v2/Users/{id}",
             scim([&provisioning](http::Response& res, const Call& call, const std::string& address) -> Result<void> {
               // An error, such as an unknown ID, is passed up to the frame of the route. Only a
               // deletion that worked gets the empty 204.
               if (Result<void> r = provisioning.SCIMDeleteUser(address, call.value("id")); !r) return r;
               scimJSON(res, Status::no_content, nullptr);
               return {};
             }));
}

// The group answered as a resource with `status`.
void answerGroup(http::Response& res, const Call& call, Status status, const vault::SCIMGroup& group) {
  const bj::object doc = groupResource(group, scimBase(call));
  scimJSON(res, status, &doc);
}

// Each operation of a group PATCH is applied at once, in a transaction and
// an audit entry of its own; an error stops the loop with the earlier
// operations applied. The group as the last one left it.
Result<vault::SCIMGroup> patchGroup(vault::Provisioning& provisioning, const std::string& address,
                                    const std::string& id, const PatchBody& patch) {
  // Stays empty as long as no operation has been applied, which is what decides how the function
  // ends.
  std::optional<vault::SCIMGroup> last;
  for (const PatchOperation& operation : patch.operations) {
    // Each operation is translated only when its turn comes. With an add followed by an unknown
    // op, the add is already in place when the error is returned.
    auto change = groupPatch(operation);
    if (!change) return fail(change.error());
    // Two layers again: the Result was checked above, and this tests the optional inside it. A
    // skipped operation makes no vault call, so it leaves no audit entry.
    if (!*change) continue;
    auto group = provisioning.SCIMUpdateGroup(address, id, **change);
    if (!group) return fail(group.error());
    last = std::move(*group);
  }
  if (last) return std::move(*last);
  // Reached when the patch had no operations or all of them were skipped. Reading the group gives
  // the client its present state, and an error from that read is returned like any other.
  return provisioning.SCIMGetGroup(id);
}

void addGroupRoutes(Router& router, vault::Provisioning& provisioning, const SCIMRoute& scim) {
  router.add("GET", "/scim/v2/Groups",
             scim([&provisioning](http::Response& res, const Call& call, const std::string&) -> Result<void> {
               Result<SCIMQuery> q = scimQuery(call);
               if (!q) return fail(q.error());
               auto page = provisioning.SCIMListGroups(q->attribute, q->value, q->startIndex, q->count);
               if (!page) return fail(page.error());
               const std::string base = scimBase(call);
               bj::array resources;
               // The base is worked out once for the page and used for each group's own location
               // and for the links of its members.
               for (const vault::SCIMGroup& group : page->resources) resources.push_back(groupResource(group, base));
               const bj::object doc = listResponse(page->total, q->startIndex, std::move(resources));
               scimJSON(res, Status::ok, &doc);
               return {};
             }));

  router.add("POST", "/scim/v2/Groups",
             scim([&provisioning](http::Response& res, const Call& call, const std::string& address) -> Result<void> {
               Result<GroupBody> body = scimBody<GroupBody>(call);
               if (!body) return fail(body.error());
               // The list is checked before the name, and both before the vault is called, so a
               // malformed member creates no group. An absent list makes a group without members.
               Result<std::vector<std::string>> members = memberIDs(body->members);
               if (!members) return fail(members.error());
               if (!body->displayName) return fail(invalid("displayName is required"));
               auto group = provisioning.SCIMCreateGroup(address, *body->displayName, body->externalId, *members);
               if (!group) return fail(group.error());
               res.set(bh::field::location, scimBase(call) + "/Groups/" + group->id);
               answerGroup(res, call, Status::created, *group);
               return {};
             }));

  router.add("GET", "/scim/v2/Groups/{id}",
             scim([&provisioning](http::Response& res, const Call& call, const std::string&) -> Result<void> {
               auto group = provisioning.SCIMGetGroup(call.value("id"));
               if (!group) return fail(group.error());
               answerGroup(res, call, Status::ok, *group);
               return {};
             }));

  router.add("PUT", "/scim/v2/Groups/{id}",
             scim([&provisioning](http::Response& res, const Call& call, const std::string& address) -> Result<void> {
               // In contrast to POST, displayName is not required: an absent one goes on as an
               // empty optional. The change below is filled by position: the name, the replace
               // flag, the members to add and the members to remove.
               Result<GroupBody> body = scimBody<GroupBody>(call);
               if (!body) return fail(body.error());
               Result<std::vector<std::string>> members = memberIDs(body->members);
               if (!members) return fail(members.error());
               // The whole member list is replaced (emptied when none is
               // given); the external ID of a PUT is not taken.
               auto group = provisioning.SCIMUpdateGroup(
                   address, call.value("id"), vault::SCIMGroupChange{body->displayName, true, std::move(*members), {}});
               if (!group) return fail(group.error());
               answerGroup(res, call, Status::ok, *group);
               return {};
             }));

  router.add("PATCH", "/scim/v2/Groups/{id}",
             scim([&provisioning](http::Response& res, const Call& call, const std::string& address) -> Result<void> {
               Result<PatchBody> patch = scimBody<PatchBody>(call);
               if (!patch) return fail(patch.error());
               // The answer is built only after the last operation, so on success the client sees
               // the outcome of the whole patch.
               auto group = patchGroup(provisioning, address, call.value("id"), *patch);
               if (!group) return fail(group.error());
               answerGroup(res, call, Status::ok, *group);
               return {};
             }));

  router.add("DELETE", "/scim/v2/Groups/{id}",
             scim([&provisioning](http::Response& res, const Call& call, const std::string& address) -> Result<void> {
               if (Result<void> r = provisioning.SCIMDeleteGroup(address, call.value("id")); !r) return r;
               scimJSON(res, Status::no_content, nullptr);
               return {};
             }));
}

}  // namespace

// The token routes take the REST authentication, because an Actor has to make the token before any
// provider can use it. The other routes get the provisioning frame instead.
void Server::addSCIMRoutes(Router& router) {
  addTokenRoutes(router, *this, scim_);
  // This function is needed only while the routes are added. What it returns refers to the Server
  // and its scim_ and not to this local variable, so the routes stay valid after the return.
  const SCIMRoute scim = [this](SCIMHandler handler) { return provisioningRoute(*this, scim_, std::move(handler)); };
  addDiscoveryRoutes(router, scim);
  addUserRoutes(router, scim_, scim);
  addGroupRoutes(router, scim_, scim);
}

}  // namespace cv::api
