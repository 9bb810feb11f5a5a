// The alarm page: the system summary and the alarm history, page by page, from the REST API.
(function () {
  'use strict';
  var pageSize = 25;
  var start = 0;
  var total = 0;

  function text(value) {
    return value === undefined || value === null ? '' : String(value);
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
        cell(row, alarm.StartTime);
        cell(row, alarm.EndTime);
        cell(row, alarm.BatteryLabel);
        cell(row, alarm.StringLabel);
        cell(row, alarm.CellLabel);
        cell(row, alarm.AlarmType);
        cell(row, alarm.Value);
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

  showSystem();
  showAlarms();
  setInterval(showSystem, 10000);
}());
