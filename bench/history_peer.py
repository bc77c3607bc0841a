#!/usr/bin/python3
"""The plain script that a -history run is measured against: it logs in, lists the devices,
asks for the history of each batch of 512 devices in turn and stores every reading of the reply
with one PyMySQL executemany (a multi-row upsert) a batch, committed at once.

    history_peer.py API_URL DB_HOST DB_PORT DB_USER DB_PASSWORD DB_NAME TABLE FROM TO

FROM and TO are the interval's bounds in Unix seconds, as the collector asks for them. Prints
the readings got and the rows stored.
"""
import sys

import pymysql
import requests

BATCH = 512
HISTORY = ("driver_tervane7/api/report/history?profile=1.0.98.2.0.255&menu=drv_t7_view"
           "&modem={ids}&timefrom={frm}&timeto={to}")
TOTAL, TARIFFS = "1.8.0", ("1.8.1", "1.8.2", "1.8.3", "1.8.4")


def kwh(reading, key):
    return "%.6f" % (float(reading.get(key, 0)) / 1000)


def main(api, db_host, db_port, db_user, db_password, db_name, table, frm, to):
    session = requests.Session()
    login = session.post(api + "/auth", json={"login": "admin", "password": ""},
                         headers={"x-requested-with": "XMLHttpRequest"})
    login.raise_for_status()
    session.headers["authorization"] = "bearer " + login.json()["KELVRA_JWT"]
    listed = session.get(api + "/telecom/api/device?list=true&limit=0")
    listed.raise_for_status()
    ids = listed.json()["x_ids"]

    db = pymysql.connect(host=db_host, port=int(db_port), user=db_user, password=db_password,
                         database=db_name, autocommit=True)
    upsert = ("INSERT INTO " + table + " (modem_id, ts, summ, T1, T2, T3, T4, ip) "
              "VALUES (%s, %s, %s, %s, %s, %s, %s, %s) ON DUPLICATE KEY UPDATE "
              "summ=VALUES(summ), T1=VALUES(T1), T2=VALUES(T2), T3=VALUES(T3), T4=VALUES(T4), "
              "ip=VALUES(ip)")
    got = stored = 0
    with db.cursor() as cursor:
        for at in range(0, len(ids), BATCH):
            batch = ",".join(str(i) for i in ids[at:at + BATCH])
            reply = session.get(api + "/" + HISTORY.format(ids=batch, frm=frm, to=to))
            reply.raise_for_status()
            rows = []
            for device in reply.json():
                for r in device["meterings"]:
                    rows.append((device["modem"], r["1.0.0"], kwh(r, TOTAL),
                                 *(kwh(r, t) for t in TARIFFS), "script"))
            got += len(rows)
            if rows:
                cursor.executemany(upsert, rows)
                stored += len(rows)
    db.close()
    print("readings", got, "rows_stored", stored)


if __name__ == "__main__":
    if len(sys.argv) != 10:
        sys.exit(__doc__)
    main(*sys.argv[1:])
