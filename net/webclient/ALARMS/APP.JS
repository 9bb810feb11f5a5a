// The alarm page: the system summary and the alarm history, page by page, from the REST API.
(function () {
  'use strict';
  var pageSize = 25;
  var start = 0;
  var total = 0;
  // The system status page's refresh period ([HTTP] "System page refresh period", 10 s by default).
  var refreshMs = 10000;
  // The alarm record's end style of an alarm that has not ended.
  var esActive = 1;
  // Decimals of an alarm's value as the status pages show that quantity: string voltages, currents
  // and temperatures with one, cell voltages, ohmic values and ripple with three.
  var decimals = {
    SHV: 1, SLV: 1, HC: 1, LC: 1, HT: 1, LT: 1, TRS: 1, TRD: 1, CHT: 1, CLT: 1, CTRS: 1, CTRD: 1
  };

  function text(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  // A time of the store: empty for none (the writer gives "Z" alone for a time of zero); a time of
  // exactly midnight, which the store keeps as its date alone, shown as midnight like any other.
  function time(value) {
    var t = text(value);
    if (t === 'Z' || t.indexOf('1899-12-30') === 0) return '';
    var dateOnly = /^(\d{4}-\d\d-\d\d)(Z?)$/.exec(t);
    return dateOnly ? dateOnly[1] + 'T00:00:00' + dateOnly[2] : t;
  }

  function rounded(value, type) {
    if (value === undefined || value === null || value === '') return '';
    var places = decimals[String(type).toUpperCase()];
    return Number(value).toFixed(places === undefined ? 3 : places);
  }

  function cell(row, value) {
    var td = document.createElement('td');
    td.textContent = text(value);
    row.appendChild(td);
  }

  function getJson(url) {
    return fetch(url, { headers: { 'Accept': 'application/json' }, credentials: 'same-origin' })
      .then(function (answer) {
        if (!answer.ok) throw new Error(url + ': ' + answer.status);
        return answer.json();
      });
  }

  function showSystem() {
    getJson('/api/v1/system').then(function (system) {
      var state = system.scanning ? 'Scanning' : 'Not scanning';
      if (system.alarmed) state += ' - alarmed';
      document.getElementById('system').textContent = text(system.version) + ' - ' + state;
      var body = document.querySelector('#batteries tbody');
      body.textContent = '';
      (system.batteries || []).forEach(function (battery) {
        var row = document.createElement('tr');
        if (battery.alarmed) row.className = 'alarmed';
        cell(row, battery.name);
        cell(row, Number(battery.voltage || 0).toFixed(1));
        cell(row, Number(battery.current || 0).toFixed(1));
        cell(row, battery.status);
        body.appendChild(row);
      });
    }).catch(function (error) {
      document.getElementById('system').textContent = 'The system summary is not available (' + error.message + ')';
    });
  }

  function showAlarms() {
    getJson('/api/v1/alarms?start=' + start + '&limit=' + pageSize).then(function (page) {
      total = page.Total || 0;
      var body = document.querySelector('#alarms tbody');
      body.textContent = '';
      (page.Records || []).forEach(function (alarm) {
        var row = document.createElement('tr');
        cell(row, time(alarm.StartTime));
        cell(row, alarm.EndStyle === esActive ? '' : time(alarm.EndTime));
        cell(row, alarm.BatteryName);
        cell(row, alarm.StringName);
        cell(row, alarm.DisplayName);
        cell(row, alarm.AlarmType);
        cell(row, rounded(alarm.Value, alarm.AlarmType));
        body.appendChild(row);
      });
      var last = Math.min(start + pageSize, total);
      document.getElementById('page').textContent = total ? (start + 1) + '-' + last + ' of ' + total : 'No alarms';
      document.getElementById('prev').disabled = start === 0;
      document.getElementById('next').disabled = last >= total;
    }).catch(function (error) {
      document.getElementById('page').textContent = 'The alarms are not available (' + error.message + ')';
    });
  }

  document.getElementById('prev').addEventListener('click', function () {
    start = Math.max(0, start - pageSize);
    showAlarms();
  });
  document.getElementById('next').addEventListener('click', function () {
    if (start + pageSize < total) start += pageSize;
    showAlarms();
  });

  function refresh() {
    showSystem();
    showAlarms();
  }

  refresh();
  setInterval(refresh, refreshMs);
}());
