#include "topicbase_t.h"

namespace database {
namespace base {

topicbase_t::topicbase_t(QString const& topic, QObject* parent) : QObject(parent), topic_(topic) {}

// A copy is a fresh QObject: no parent, no connections, no object name.
topicbase_t::topicbase_t(topicbase_t const& other) : QObject(nullptr), topic_(other.topic_) {}

topicbase_t& topicbase_t::operator=(topicbase_t const& other) {
    topic_ = other.topic_;
    return *this;
}

topicbase_t::~topicbase_t() = default;

QString topicbase_t::getTopic() const { return topic_; }
void topicbase_t::setTopic(QString const& topic) { topic_ = topic; }

}  // namespace base
}  // namespace database
