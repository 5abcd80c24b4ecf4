"""Reads one iCalendar file with the icalendar package, independently of
libical, and prints what a calendar program would show of its events."""

import datetime
import json
import sys

from icalendar import Calendar

with open(sys.argv[1], "rb") as source:
    calendar = Calendar.from_ical(source.read())

events = []
for event in calendar.walk("VEVENT"):
    start = event.decoded("dtstart")
    end = event.decoded("dtend")
    events.append({
        "uid": str(event["uid"]),
        "summary": str(event["summary"]),
        "description": str(event["description"]),
        "tzid": event["dtstart"].params.get("TZID"),
        "start": start.astimezone(datetime.timezone.utc).isoformat(),
        "end": end.astimezone(datetime.timezone.utc).isoformat(),
        "localStart": start.isoformat(),
    })
print(json.dumps({
    "events": events,
    "timezones": [str(zone["tzid"]) for zone in calendar.walk("VTIMEZONE")],
}, sort_keys=True, ensure_ascii=False))
