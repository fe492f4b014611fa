/*
 * Refuses a context that already has an application or a connect command without a string tcUrl,
 * then resolves tcUrl through app_manager, which fills the context's URL parts; on success the
 * client is counted before the application is stored.
 */
#include "qen/client_admission.hpp"

namespace qen {

std::optional<std::string> refusal_to_admit(app_manager& apps, const amf0_object& command,
                                            qen_connection_context& context) {
    if (context.app) {
        return "Already connected";
    }
    const amf0_based* tc_url = command.find("tcUrl");
    if (tc_url == nullptr || tc_url->marker != amf0_string::type_marker) {
        return "No tcUrl";
    }
    app_ptr app =
        apps.find_app_by_url(static_cast<const amf0_string*>(tc_url)->value.str(), context);
    if (!app) {
        return "No such application";
    }
    context.client = client_hold(app->clients());
    context.app = std::move(app);
    return std::nullopt;
}

}  // namespace qen
