#pragma once

#include "core/ServiceRequest.h"

#include <QString>

// What the user can do about a failed request to an outside service, true to
// the cause: a refused key or request, a used-up quota, a slow, failing or
// moved service, a size, a connection that failed. Each client names its
// service and where its key and address are set; the words are the same for
// all. Every text is empty when there is nothing to add.
struct ServiceAdvice {
    QString service;      // whose key and account: "OpenAI"
    QString keyPlace;     // after "Check the key in "
    QString addressPlace; // where the service's address is set: "OPENAI_BASE_URL"
    // The request carries the user's text, so a shorter one may help.
    bool sendsText = true;

    // For an answer with this status, shown with `message`: the service's
    // own, or "HTTP <status>" when it gave none (ServiceRequest::errorMessage).
    QString forStatus(int status, const QString& message) const;
    // For a refusal of a request that carried no key: none was set.
    QString noKey() const;
    // For an exchange that ended without an answer; localService: the
    // service's address is this computer or its network.
    QString forFailure(ServiceRequestErrorKind kind, bool localService) const;

    QString connectionFailed(bool localService) const;
    QString timedOut() const;
    QString tooLarge() const;
    QString redirected() const;
};
