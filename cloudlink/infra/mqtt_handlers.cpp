// The MQTT client's handling of received packets: one handler per packet
// type, delivery of PUBLISH to the matching subscriptions, and the events
// told to the client's event handler.
#include <algorithm>
#include <cstdio>

#include "infra/mqtt_client_internal.h"

namespace nexo_mc {

void FireEvents(Client* c, const std::vector<Event>& evs) {
    if (c->event.h_fp == nullptr)
        return;
    for (const Event& e : evs) {
        tether_mqtt_event_msg_t m{e.type, reinterpret_cast<void*>(e.id)};
        c->event.h_fp(c->event.pcontext, c, &m);
    }
}

namespace {

const char* const kTypeNames[16] = {
    "reserved type 0", "CONNECT",  "CONNACK",    "PUBLISH",         "PUBACK",      "PUBREC",
    "PUBREL",          "PUBCOMP",  "SUBSCRIBE",  "SUBACK",          "UNSUBSCRIBE", "UNSUBACK",
    "PINGREQ",         "PINGRESP", "DISCONNECT", "reserved type 15"};

// MQTT 3.1.1 wants the link closed on a protocol violation; staying up would
// let a broken or hostile broker steer the device with packets it must not
// send.
void Violation(Client* c, const char* what, const char* why) {
    log_err(MOD, "protocol violation: %s %s, closing the connection", what, why);
    SetDisconnected(c);
}

void Deliver(Client* c, const mqtt_publish_view_t& v) {
    std::vector<SubHandler> hit;
    {
        Guard l(c->mu);
        for (auto& s : c->subs) {
            if (nexo_mc_topic_match(s.filter.c_str(), v.topic, v.topic_len))
                hit.push_back(s);
        }
    }
    tether_mqtt_topic_info_t info{};
    info.packet_id = v.packet_id;
    info.qos = v.qos;
    info.dup = v.dup;
    info.retain = v.retain;
    info.topic_len = v.topic_len;
    info.ptopic = v.topic;
    info.payload = reinterpret_cast<const char*>(v.payload);
    info.payload_len = static_cast<uint32_t>(v.payload_len);
    tether_mqtt_event_msg_t m{TETHER_MQTT_EVENT_PUBLISH_RECEIVED, &info};
    if (hit.empty()) {
        log_debug(MOD, "NO matching any topic, call default handle function");
        if (c->event.h_fp)
            c->event.h_fp(c->event.pcontext, c, &m);
        return;
    }
    for (auto& s : hit) {
        if (s.fn)
            s.fn(s.ctx, c, &m);
    }
}

bool OnPuback(Client* c, const uint8_t* p, size_t len, std::vector<Event>* evs) {
    uint8_t t;
    uint16_t id;
    if (mqtt_deserialize_ack(p, len, &t, &id) != 0)
        return false;
    Guard l(c->mu);
    for (auto it = c->pub_wait.begin(); it != c->pub_wait.end(); ++it) {
        if (it->id == id) {
            c->pub_wait.erase(it);
            evs->push_back({TETHER_MQTT_EVENT_PUBLISH_SUCCESS, id});
            break;
        }
    }
    return true;
}

bool OnSuback(Client* c, const uint8_t* p, size_t len, std::vector<Event>* evs) {
    uint16_t id;
    uint8_t granted;
    if (mqtt_deserialize_suback(p, len, &id, &granted) != 0)
        return false;
    Guard l(c->mu);
    auto it = std::find_if(c->sub_wait.begin(), c->sub_wait.end(),
                           [&](const SubWait& w) { return w.id == id && w.kind == kSub; });
    if (it == c->sub_wait.end())
        return true;
    std::string filter = it->filter;
    uint8_t qos = it->qos;
    c->sub_wait.erase(it);
    if (granted == 0x80) {
        log_err(MOD, "MQTT SUBSCRIBE failed, ack code is 0x80, topic = %s", filter.c_str());
        evs->push_back({TETHER_MQTT_EVENT_SUBSCRIBE_NACK, id});
        SetSyncResultLocked(c, id, -1);
        ScheduleSubRetryLocked(c, filter, qos, HAL_UptimeMs());
    } else {
        evs->push_back({TETHER_MQTT_EVENT_SUBSCRIBE_SUCCESS, id});
        SetSyncResultLocked(c, id, 1);
        c->sub_retry.erase(std::remove_if(c->sub_retry.begin(), c->sub_retry.end(),
                                          [&](const SubRetry& r) { return r.filter == filter; }),
                           c->sub_retry.end());
    }
    return true;
}

bool OnUnsuback(Client* c, const uint8_t* p, size_t len, std::vector<Event>* evs) {
    uint8_t t;
    uint16_t id;
    if (mqtt_deserialize_ack(p, len, &t, &id) != 0)
        return false;
    Guard l(c->mu);
    for (auto it = c->sub_wait.begin(); it != c->sub_wait.end(); ++it) {
        if (it->id == id && it->kind == kUnsub) {
            c->sub_wait.erase(it);
            evs->push_back({TETHER_MQTT_EVENT_UNSUBSCRIBE_SUCCESS, id});
            break;
        }
    }
    return true;
}

bool OnPublish(Client* c, const uint8_t* p, size_t len, std::vector<Event>* evs) {
    mqtt_publish_view_t v{};
    int rc = mqtt_deserialize_publish(p, len, &v);
    if (rc == MQTT_CODEC_BAD_TOPIC) {
        // The name itself is not printed: it is what the broker got wrong.
        char why[64];
        snprintf(why, sizeof(why), "with a topic name holding %s (%u bytes)",
                 mqtt_topic_name_fault(v.topic, v.topic_len), v.topic_len);
        Violation(c, "PUBLISH", why);
        return true;
    }
    if (rc != 0)
        return false;
    // Every subscription asks for QoS 1 at most, so the broker may not send
    // QoS 2 (MQTT 3.1.1 gives the minimum of the two); refusing it by closing
    // spares a second acknowledgement scheme kept across reconnections.
    if (v.qos == 2) {
        Violation(c, "PUBLISH", "at QoS 2 on QoS 1 subscriptions");
        return true;
    }
    if (v.qos == 1) {
        uint16_t id = v.packet_id;
        if (SendBuilt(c, [&](uint8_t* b, size_t n) {
                return mqtt_serialize_ack(b, n, MQTT_PKT_PUBACK, id);
            }) != 0) {
            SetDisconnected(c);
        }
    }
    // Deliver after the events gathered so far, so handlers see a consistent
    // order.
    FireEvents(c, *evs);
    evs->clear();
    Deliver(c, v);
    return true;
}

bool OnPingresp(Client* c, const uint8_t* p, size_t len) {
    if (mqtt_deserialize_pingresp(p, len) != 0)
        return false;
    log_debug(MOD, "receive ping response!");
    Guard l(c->mu);
    c->ping_outstanding = 0;
    return true;
}

}  // namespace

void HandlePacket(Client* c, size_t len, std::vector<Event>* evs) {
    const uint8_t* p = c->rbuf.data();
    int type = mqtt_packet_type(p, len);
    if (type < 0) {
        Violation(c, "packet", "without a header");
        return;
    }
    bool ok = false;
    switch (type) {
        case MQTT_PKT_PUBACK:
            ok = OnPuback(c, p, len, evs);
            break;
        case MQTT_PKT_SUBACK:
            ok = OnSuback(c, p, len, evs);
            break;
        case MQTT_PKT_UNSUBACK:
            ok = OnUnsuback(c, p, len, evs);
            break;
        case MQTT_PKT_PUBLISH:
            ok = OnPublish(c, p, len, evs);
            break;
        case MQTT_PKT_PINGRESP:
            ok = OnPingresp(c, p, len);
            break;
        default:
            // A second CONNACK, QoS 2 acknowledgements for publications this
            // client never sends at QoS 2, what only clients send, and the
            // reserved types 0 and 15.
            Violation(c, kTypeNames[type & 0x0f], "from the broker");
            return;
    }
    if (!ok)
        Violation(c, kTypeNames[type & 0x0f], "malformed");
}

// A QoS 1 PUBLISH too large to keep is still acknowledged, so the broker
// does not send it again and again.
void HandleDropped(Client* c, size_t kept) {
    const uint8_t* p = c->rbuf.data();
    if (kept < 2 || (p[0] >> 4) != MQTT_PKT_PUBLISH || ((p[0] >> 1) & 3) != 1)
        return;
    uint32_t rem;
    size_t used;
    if (mqtt_decode_remaining_length(p + 1, kept - 1, &rem, &used) != 0)
        return;
    const uint8_t* b = p + 1 + used;
    size_t avail = kept - 1 - used;
    if (avail < 2)
        return;
    size_t tl = static_cast<size_t>((b[0] << 8) | b[1]);
    if (avail < 2 + tl + 2)
        return;
    uint16_t id = static_cast<uint16_t>((b[2 + tl] << 8) | b[3 + tl]);
    SendBuilt(c,
              [&](uint8_t* o, size_t n) { return mqtt_serialize_ack(o, n, MQTT_PKT_PUBACK, id); });
}

}  // namespace nexo_mc
