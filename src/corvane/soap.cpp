// The SOAP envelopes of the two calls and the reading of their responses.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "corvane/internal.h"
#include "platform/log/log.h"

namespace corvane::internal {
namespace {

using platform::Result;

// pugixml may hand over its output in several pieces, so each write appends.
struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

// The body of a call: the declaration, one line feed and the envelope,
// unindented, around the request element that fill completes.
template <class Fill>
std::string Envelope(const char* request, Fill fill) {
  pugi::xml_document doc;
  auto envelope = doc.append_child("Envelope");
  envelope.append_attribute("xmlns") = kEnvelopeNamespace;
  auto call = envelope.append_child("Body").append_child(request);
  // As a default namespace this also covers the elements that fill adds below, which therefore
  // need no prefix.
  call.append_attribute("xmlns") = kNamespace;
  fill(call);
  StringWriter writer;
  writer.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The declaration is already in writer.out, so pugixml must not add its own. Without the
  // empty-element flag an empty password would be written as one self-closing tag instead of a
  // start and an end tag.
  doc.save(writer, "",
           pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
           pugi::encoding_utf8);
  return std::move(writer.out);
}

// The length is passed along because a string_view need not end in a NUL. Empty text still adds
// the element.
void AppendText(pugi::xml_node parent, const char* name, std::string_view text) {
  parent.append_child(name).text().set(text.data(), text.size());
}

// Names the object that the call is made on: the type becomes an attribute, the value the
// element's text. LoginRequest puts it ahead of the call's other parameters.
void AppendReference(pugi::xml_node parent, const ManagedObjectReference& ref) {
  auto node = parent.append_child("_this");
  node.append_attribute("type").set_value(ref.Type.c_str());
  node.text().set(ref.Value.c_str());
}

// "soapenv:Body" gives "Body"; a name without a colon comes back whole. The result is a view into
// the argument.
std::string_view LocalName(std::string_view qname) {
  const size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// The namespace that qname's prefix (or the default one) stands for at node.
std::string_view NamespaceOf(pugi::xml_node node, std::string_view qname) {
  const size_t colon = qname.find(':');
  const std::string attr =
      colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(qname.substr(0, colon));
  // Walks outward, so the nearest declaration wins, and stops at the document node, which is not
  // an element. For "soapenv:Body" it looks for "xmlns:soapenv" on the Body first and then on the
  // Envelope. The view returned points into the document; an undeclared prefix gives empty text.
  for (auto n = node; n.type() == pugi::node_element; n = n.parent()) {
    if (auto a = n.attribute(attr.c_str())) return a.value();
  }
  return {};
}

// Compares the namespace and not the prefix, since a server may bind any prefix to the envelope
// namespace.
bool Is(pugi::xml_node node, std::string_view ns, std::string_view local) {
  return node.type() == pugi::node_element && LocalName(node.name()) == local &&
         NamespaceOf(node, node.name()) == ns;
}

// The first child element of that local name, in any namespace.
pugi::xml_node Child(pugi::xml_node node, std::string_view local) {
  for (auto c : node.children()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  }
  return {};
}

// Joins the direct text and CDATA children, which pugixml keeps as separate nodes, and leaves out
// text inside nested elements. A null node has no children and gives empty text, so the readers
// can chain Child and Text without checking each step.
std::string Text(pugi::xml_node node) {
  std::string out;
  for (auto c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// The local part of the xsi:type attribute of node, or empty text.
std::string_view SchemaType(pugi::xml_node node) {
  for (auto a : node.attributes()) {
    const std::string_view name = a.name();
    // The colon is required because a default namespace does not apply to attributes, whereas
    // NamespaceOf would look one up for a name without a prefix.
    if (name.find(':') != std::string_view::npos && LocalName(name) == "type" &&
        NamespaceOf(node, name) == kSchemaInstanceNamespace) {
      return LocalName(a.value());
    }
  }
  return {};
}

// Takes the first reason that is not empty: the fault string, then the schema type of the first
// element inside the detail, then a fixed text. With the code "ServerFaultCode", no fault string
// and a detail element of type "InvalidLogin", the message is "ServerFaultCode: InvalidLogin".
platform::Error FaultError(pugi::xml_node fault) {
  std::string reason = Text(Child(fault, "faultstring"));
  if (reason.empty()) {
    reason = SchemaType(Child(fault, "detail").find_child([](pugi::xml_node n) {
      return n.type() == pugi::node_element;
    }));
  }
  if (reason.empty()) reason = "unknown fault";
  // The server's own words end up in the log: escaped, they cannot forge entries.
  return platform::Error(
      platform::log::EscapeControl(fmt::format("{}: {}", Text(Child(fault, "faultcode")), reason)));
}

// The response element of a call, read into doc, or the call's error.
Result<pugi::xml_node> ReadResponse(pugi::xml_document& doc,
                                    const platform::http::Response& response, std::string_view path,
                                    std::string_view response_name) {
  // SOAP 1.1 sends faults with status 500, so that body is parsed like the one of a 200. Any other
  // status fails here without a look at the body.
  if (response.status != 200 && response.status != 500) {
    const std::string status = response.status_text.empty()
                                   ? std::to_string(response.status)
                                   : platform::log::EscapeControl(response.status_text);
    return platform::Failf("POST {}: {}", Quote(path), status);
  }
  const auto parsed = doc.load_buffer(response.body.data(), response.body.size());
  if (!parsed) {
    return platform::Failf("malformed {}: {} at offset {}", response_name, parsed.description(),
                           parsed.offset);
  }
  const auto envelope = doc.document_element();
  if (!Is(envelope, kEnvelopeNamespace, "Envelope")) {
    return platform::Failf("malformed {}: no SOAP envelope", response_name);
  }
  for (auto body : envelope.children()) {
    if (!Is(body, kEnvelopeNamespace, "Body")) continue;
    for (auto element : body.children()) {
      // A fault is an error whatever the status, 200 included. Fault, Body and Envelope must be in
      // the envelope namespace, while the response element below is matched by its local name
      // alone.
      if (Is(element, kEnvelopeNamespace, "Fault")) return std::unexpected(FaultError(element));
      if (element.type() == pugi::node_element && LocalName(element.name()) == response_name) {
        // The node is a handle into doc, not a copy. The callers own doc and must copy what they
        // need out of it before it goes away.
        return element;
      }
    }
    // Only the first Body counts; a later one is not searched.
    break;
  }
  return platform::Failf("the server's answer holds neither {} nor a fault", response_name);
}

}  // namespace

std::string RetrieveServiceContentRequest() {
  return Envelope("RetrieveServiceContent", [](pugi::xml_node call) {
    // This reference is fixed, so the call needs nothing from the server beforehand. The answer
    // supplies the session manager reference that LoginRequest takes.
    AppendReference(call, {"ServiceInstance", "ServiceInstance"});
  });
}

Result<std::string> LoginRequest(const ManagedObjectReference& session_manager,
                                 std::string_view user_name, std::string_view password,
                                 const std::optional<std::string>& locale) {
  // XML cannot carry a NUL; cutting the text there would send other
  // credentials than the ones given.
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(user_name) || has_nul(password) || (locale && has_nul(*locale))) {
    return platform::Fail("the user name, password or locale holds a NUL character");
  }
  return Envelope("Login", [&](pugi::xml_node call) {
    AppendReference(call, session_manager);
    AppendText(call, "userName", user_name);
    AppendText(call, "password", password);
    // With no locale the element is left out altogether, which differs from sending an empty one.
    if (locale) AppendText(call, "locale", *locale);
  });
}

Result<ServiceContent> ReadServiceContent(const platform::http::Response& response,
                                          std::string_view path) {
  pugi::xml_document doc;
  auto element = ReadResponse(doc, response, path, "RetrieveServiceContentResponse");
  if (!element) return std::unexpected(element.error());
  const auto returnval = Child(*element, "returnval");
  ServiceContent content;
  // A missing session manager is no error at this point: the member stays unset, and NewClient
  // fails only if it has to log in.
  if (const auto manager = Child(returnval, "sessionManager")) {
    content.SessionManager =
        ManagedObjectReference{manager.attribute("type").value(), Text(manager)};
  }
  // If either element is missing the UUID is empty text, not an error, so callers have to allow
  // for that.
  content.About.InstanceUuid = Text(Child(Child(returnval, "about"), "instanceUuid"));
  return content;
}

Result<UserSession> ReadLogin(const platform::http::Response& response, std::string_view path) {
  pugi::xml_document doc;
  auto element = ReadResponse(doc, response, path, "LoginResponse");
  if (!element) return std::unexpected(element.error());
  const auto returnval = Child(*element, "returnval");
  // The values are copied into strings before doc is destroyed. A missing key or user name gives
  // empty text.
  return UserSession{Text(Child(returnval, "key")), Text(Child(returnval, "userName"))};
}

}  // namespace corvane::internal
