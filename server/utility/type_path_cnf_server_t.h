#pragma once
// The address book of the local configuration server: its base URL, the
// query suffix that runs the server's triggers after a write, and the keys of
// the configuration document.
//
// A path from toString() is relative (no leading "/", no base URL) and serves
// twice: as a path into the configuration document for utility_t's JSON path
// functions, and as a request path appended to cnfserver::base. Only the
// classes with toString() compose paths; the others only name their key.
//
// Concurrency: every constant is built during static initialisation of the
// library, in declaration order below, and never changes afterwards; any
// thread may read them and call toString().

#include "libsmtp_export.h"

#include <QString>

namespace utility {

class LIBSMTP_EXPORT cnfserver {
public:
    static const QString base;       // "http://127.0.0.1:4321/"
    static const cnfserver trigger;  // key "?runtriggers=true", appended to a write path

    explicit cnfserver(QString key);
    ~cnfserver();

    QString key;

    class LIBSMTP_EXPORT installation_o {
    public:
        static const QString base;  // "installation/"
        static const installation_o isMaster;
        static const installation_o installation_id;
        static const installation_o mqtt_devices;
        static const installation_o master;
        static const installation_o cloud_enabled;

        explicit installation_o(QString key);
        ~installation_o();
        QString toString() const;  // "installation/" + key, no trailing "/"

        QString key;

        class LIBSMTP_EXPORT cloud_o {
        public:
            static const QString base;  // "cloud/"
            static const cloud_o cloud_api_token;

            explicit cloud_o(QString key);
            ~cloud_o();

            QString key;
        };
    };

    // Never instantiated: only its base and nested groups.
    class LIBSMTP_EXPORT statics_o {
    public:
        static const QString base;  // "static/"

        class LIBSMTP_EXPORT drdconf_o {
        public:
            static const QString base;  // "drdconf/"
            static const drdconf_o serial;

            explicit drdconf_o(QString key);
            ~drdconf_o();
            QString toString() const;  // "static/drdconf/" + key + "/"

            QString key;
        };

        class LIBSMTP_EXPORT device_o {
        public:
            static const QString base;  // "device/"
            static const device_o product_code;
            static const device_o product_name;
            static const device_o version;

            explicit device_o(QString key);
            ~device_o();
            QString toString() const;  // "static/device/" + key + "/"

            QString key;
        };

        class LIBSMTP_EXPORT tavrin_o {
        public:
            static const QString base;  // "tavrin/"
            static const tavrin_o comunication;
            static const tavrin_o zeroconf;

            explicit tavrin_o(QString key);
            ~tavrin_o();
            QString toString() const;  // "static/tavrin/" + key + "/"

            QString key;

            // Never instantiated: only its base and nested group.
            class LIBSMTP_EXPORT comunication_o {
            public:
                static const QString base;  // "comunication/"

                class LIBSMTP_EXPORT global_o {
                public:
                    static const QString base;  // "global/"
                    static const global_o installation_id;

                    explicit global_o(QString key);
                    ~global_o();
                    QString toString() const;  // "static/tavrin/comunication/global/" + key + "/"

                    QString key;
                };
            };

            class LIBSMTP_EXPORT paths_o {
            public:
                static const QString base;  // "paths/"
                static const paths_o cacerts;
                static const paths_o plugins;
                static const paths_o logs;
                static const paths_o client_communication;

                explicit paths_o(QString key);
                ~paths_o();
                QString toString() const;  // "static/tavrin/paths/" + key + "/"

                QString key;
            };

            class LIBSMTP_EXPORT urls_o {
            public:
                static const QString base;  // "urls/"
                static const urls_o cloud_service;
                static const urls_o cloud_service_test;

                explicit urls_o(QString key);
                ~urls_o();
                QString toString() const;  // "static/tavrin/urls/" + key + "/"

                QString key;
            };
        };
    };

    // Never instantiated: only its base and nested group.
    class LIBSMTP_EXPORT realtime_o {
    public:
        static const QString base;  // "realtime/"

        class LIBSMTP_EXPORT tavrin_o {
        public:
            static const QString base;  // "tavrin/"
            static const tavrin_o database;

            explicit tavrin_o(QString key);
            ~tavrin_o();

            QString key;

            class LIBSMTP_EXPORT database_o {
            public:
                static const QString base;  // "database/"
                static const database_o installation;

                explicit database_o(QString key);
                ~database_o();

                QString key;
            };
        };
    };

    class LIBSMTP_EXPORT tavrin_o {
    public:
        static const QString base;  // "tavrin/"
        static const tavrin_o database;
        static const tavrin_o presencesimulation;
        static const tavrin_o preserved_realtime;
        static const tavrin_o baos_stick_params;

        explicit tavrin_o(QString key);
        ~tavrin_o();

        QString key;
    };
};

}  // namespace utility
